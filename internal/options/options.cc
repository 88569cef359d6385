/*
 * Keeps a set of typed command-line options, fills them from an argument list and renders their
 * usage text. Each definition puts a variant into one map and hands back a reference into it;
 * Parse later looks names up in that map and writes through the same elements, so the caller reads
 * results from the references it already holds. Options must therefore be defined before Parse
 * runs, or their names are reported as unknown. Conversion problems travel back as an outcome with
 * a message, while a bad definition aborts.
 */
#include "options/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "textsyntax/textsyntax.h"

namespace options {
namespace {

using AnyFlag = std::variant<TextFlag, Uint16Flag, BoolFlag>;

// Merges several lambdas into one callable, so std::visit picks the lambda matching the type the
// variant holds. The using line is needed because call operators inherited from different bases
// would otherwise be ambiguous.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

ParseOutcome Error(std::string message) { return {ParseStatus::kError, std::move(message)}; }

// The reason part of an invalid-argument message: which conversion failed,
// on what, and why.
std::string ConversionReason(std::string_view label, std::string_view value,
                             textsyntax::NumError err) {
  std::string out(label);
  out += ": parsing ";
  textsyntax::AppendQuoted(out, value);
  out += ": ";
  // Any error other than kRange reads as invalid syntax, kNone included, so this may be called
  // only after a conversion has failed.
  out += err == textsyntax::NumError::kRange ? "value out of range" : "invalid syntax";
  return out;
}

ParseOutcome InvalidArgument(std::string_view name, std::string_view value, std::string_view label,
                             textsyntax::NumError err) {
  std::string out = "invalid argument ";
  textsyntax::AppendQuoted(out, value);
  out += " for ";
  // Parse has cut the dashes off the name, so they are put back for the message.
  textsyntax::AppendQuoted(out, "--" + std::string(name));
  out += " flag: ";
  out += ConversionReason(label, value, err);
  return Error(std::move(out));
}

// Stores value in the flag, converting it by the flag's kind.
ParseOutcome Store(std::string_view name, std::string_view value, AnyFlag& flag) {
  // The lambdas name their result type because a bare {} cannot be deduced; it yields a kOk
  // outcome with no message. Numbers and bools are assigned only after the conversion succeeded,
  // so a refused argument leaves value and given as they were.
  return std::visit(Overloaded{
                        [&](TextFlag& f) -> ParseOutcome {
                          // Copied because value is only a view into the caller's arguments, which
                          // may be gone when the option is read.
                          f.value = std::string(value);
                          f.given = true;
                          return {};
                        },
                        [&](Uint16Flag& f) -> ParseOutcome {
                          textsyntax::Uint16Result r = textsyntax::ParseUint16(value);
                          if (r.err != textsyntax::NumError::kNone)
                            return InvalidArgument(name, value, "ParseUint16", r.err);
                          f.value = r.value;
                          f.given = true;
                          return {};
                        },
                        [&](BoolFlag& f) -> ParseOutcome {
                          textsyntax::BoolResult r = textsyntax::ParseBool(value);
                          if (r.err != textsyntax::NumError::kNone)
                            return InvalidArgument(name, value, "ParseBool", r.err);
                          f.value = r.value;
                          f.given = true;
                          return {};
                        },
                    },
                    flag);
}

// "      --name" plus the value word of options that take a value.
std::string LeftPart(const std::string& name, const AnyFlag& flag) {
  // Usage measures and prints with this same function, so the column width always fits what is
  // printed.
  std::string out = "      --" + name;
  std::visit(Overloaded{
                 [&](const TextFlag&) { out += " string"; },
                 [&](const Uint16Flag&) { out += " uint16"; },
                 [&](const BoolFlag&) {},
             },
             flag);
  return out;
}

// Zero values (empty text, 0, false) are not shown.
std::string DefaultSuffix(const AnyFlag& flag) {
  // Reads defaultValue, never value, so the text is the same before and after parsing. The result
  // type is spelled out because "" and a built string would deduce differently.
  return std::visit(
      Overloaded{
          [](const TextFlag& f) -> std::string {
            if (f.defaultValue.empty()) return "";
            return " (default " + textsyntax::Quote(f.defaultValue) + ")";
          },
          [](const Uint16Flag& f) -> std::string {
            if (f.defaultValue == 0) return "";
            return " (default " + std::to_string(f.defaultValue) + ")";
          },
          [](const BoolFlag& f) -> std::string { return f.defaultValue ? " (default true)" : ""; },
      },
      flag);
}

const std::string& HelpText(const AnyFlag& flag) {
  // The explicit reference return avoids copying the text; the result lives only as long as the
  // flag.
  return std::visit([](const auto& f) -> const std::string& { return f.help; }, flag);
}

}  // namespace

FlagSet::AnyFlag& FlagSet::Define(std::string name, AnyFlag flag) {
  // A name holding '=' could never be matched, since Parse cuts names at the first '='. Refusing
  // repeats ensures that emplace inserts and returns the new element, on whose type the std::get
  // in the callers relies.
  if (name.empty() || name.find('=') != std::string::npos || flags_.contains(name)) {
    std::fprintf(stderr, "options: bad or repeated definition of --%s\n", name.c_str());
    std::abort();
  }
  return flags_.emplace(std::move(name), std::move(flag)).first->second;
}

TextFlag& FlagSet::Text(std::string name, std::string defaultValue, std::string help) {
  // Braced initializers are evaluated left to right, so defaultValue is copied into the second
  // member before it is moved into the third. Swapping the two would leave the default empty or
  // unspecified.
  TextFlag f{std::move(help), defaultValue, std::move(defaultValue), false};
  return std::get<TextFlag>(Define(std::move(name), std::move(f)));
}

Uint16Flag& FlagSet::Uint16(std::string name, std::uint16_t defaultValue, std::string help) {
  Uint16Flag f{std::move(help), defaultValue, defaultValue, false};
  return std::get<Uint16Flag>(Define(std::move(name), std::move(f)));
}

BoolFlag& FlagSet::Bool(std::string name, bool defaultValue, std::string help) {
  BoolFlag f{std::move(help), defaultValue, defaultValue, false};
  return std::get<BoolFlag>(Define(std::move(name), std::move(f)));
}

// Nothing is reset at the start: a second call adds to args_ and keeps the values and given marks
// of the first.
ParseOutcome FlagSet::Parse(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];

    if (arg == "--") {
      // The "--" itself is dropped, and what follows is kept even if it starts with a dash.
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return {};
    }

    if (arg.starts_with("--")) {
      std::string_view body = arg.substr(2);
      // The body has at least one byte here, because a bare "--" was handled above.
      if (body[0] == '-' || body[0] == '=') return Error("bad flag syntax: " + std::string(arg));

      std::size_t eq = body.find('=');
      // Without an '=' eq is npos, and substr then takes the whole body. With "--name=a=b" the
      // name ends at the first '=', leaving "a=b" as the value.
      std::string_view name = body.substr(0, eq);
      auto it = flags_.find(name);
      if (it == flags_.end()) {
        // Asked only after the lookup failed, so a defined "help" option takes precedence.
        if (name == "help") return {ParseStatus::kHelp, {}};
        return Error("unknown flag: --" + std::string(name));
      }

      std::string_view value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (std::holds_alternative<BoolFlag>(it->second)) {
        // A bool never takes the next argument: "--name false" stores true and leaves "false" as a
        // plain argument.
        value = "true";
      } else if (i + 1 < args.size()) {
        // Advancing i consumes the argument, so even a "--" taken as a value does not end option
        // processing.
        value = args[++i];
      } else {
        return Error("flag needs an argument: --" + std::string(name));
      }
      ParseOutcome stored = Store(name, value, it->second);
      if (stored.status != ParseStatus::kOk) return stored;
      continue;
    }

    // The length check lets a lone "-" through as a plain argument and makes body[0] below valid.
    if (arg.size() > 1 && arg[0] == '-') {
      std::string_view body = arg.substr(1);
      if (body.starts_with("test.")) continue;
      if (body[0] == 'h') return {ParseStatus::kHelp, {}};
      // The first byte stands for the code point of the same number (0-255),
      // whatever follows it: a multi-byte character is never decoded here.
      return Error(
          "unknown shorthand flag: " + textsyntax::QuoteRune(static_cast<unsigned char>(body[0])) +
          " in -" + std::string(body));
    }

    args_.emplace_back(arg);
  }
  return {};
}

std::string FlagSet::Usage(std::string_view program) const {
  std::size_t width = 0;
  for (const auto& [name, flag] : flags_) width = std::max(width, LeftPart(name, flag).size());
  // Leaves three spaces after the longest left part. If that is "      --port uint16", 19
  // characters, help texts start after 22.
  width += 3;

  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string left = LeftPart(name, flag);
    out += left;
    // Cannot wrap below zero, as width exceeds every left part by at least three.
    out.append(width - left.size(), ' ');
    out += HelpText(flag);
    out += DefaultSuffix(flag);
    out += '\n';
  }
  return out;
}

}  // namespace options
