#ifndef OPTIONS_OPTIONS_H_
#define OPTIONS_OPTIONS_H_

// A small parser for long command-line options with typed values.
//
// Accepted forms, one argument at a time:
//   --name=value    any option; the value may be empty or hold more '='
//   --name value    text and uint16 options take the next argument, whatever
//                   it holds (empty, or starting with a dash)
//   --name          a bool option alone stores true
//   --              ends option processing
//   -test.<...>     skipped silently (test harness arguments)
//   -h<...>         help request; so is --help (with or without a value)
//                   unless an option named "help" is defined
// Everything else that starts with a dash is an error; other arguments
// (including a lone "-" and the empty text) are collected and left alone.
//
// Parsing never prints and never ends the process: it returns an outcome and
// the caller decides what to write where.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace options {

// One defined option. `value` starts at `defaultValue`; `given` turns true
// once a value from the command line has been stored.
template <typename T>
struct Flag {
  std::string help;
  T defaultValue{};
  T value{};
  bool given = false;
};

using TextFlag = Flag<std::string>;
using Uint16Flag = Flag<std::uint16_t>;
using BoolFlag = Flag<bool>;

enum class ParseStatus { kOk, kHelp, kError };

struct [[nodiscard]] ParseOutcome {
  ParseStatus status = ParseStatus::kOk;
  // The error message (kError only), without a line feed.
  std::string message;
};

// A set of options. Not thread-safe. References returned by the definition
// functions stay valid as long as the set lives.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet() = default;

  // Define an option. REQUIRES: name is not empty, holds no '=' and is not
  // yet defined; a second definition of a name aborts, since it is a fault of
  // the program, not of its input.
  TextFlag& Text(std::string name, std::string defaultValue, std::string help);
  Uint16Flag& Uint16(std::string name, std::uint16_t defaultValue, std::string help);
  BoolFlag& Bool(std::string name, bool defaultValue, std::string help);

  // Reads args (the arguments after the program name) from left to right.
  // The first error or help request ends the reading; values stored before
  // it stay stored.
  ParseOutcome Parse(std::span<const std::string> args);

  // The arguments that were not options, in order.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <program>:\n" and one line per option, sorted by name in byte
  // order, showing the defaults (never the parsed values).
  std::string Usage(std::string_view program) const;

 private:
  using AnyFlag = std::variant<TextFlag, Uint16Flag, BoolFlag>;

  AnyFlag& Define(std::string name, AnyFlag flag);

  // std::map keeps element addresses stable and iterates in byte order,
  // which is the order the usage text lists the options in.
  std::map<std::string, AnyFlag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace options

#endif  // OPTIONS_OPTIONS_H_
