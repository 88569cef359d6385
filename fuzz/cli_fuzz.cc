// The command line in process, on argument vectors of arbitrary bytes (the
// input split at NUL bytes; the first piece is the program name). Side
// effects are recorded by a fake runtime, and the outcome is compared with a
// reference reading of the command-line rules written independently here:
// exactly one of help, a parse error (usage first, then one of the five
// messages), a target error, an encryption error, the demo or a run request,
// with the exact text on standard error. Nothing may reach standard output.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addrtext/addrtext.h"
#include "cli.h"
#include "testsupport/testsupport.h"
#include "textsyntax/textsyntax.h"

namespace {

// The fake TCP client fails for odd ports, so both of its outcomes occur.
constexpr std::string_view kRunFailure = "dial failed for the fuzzer";

// The read end of the pipe that standard output was redirected to.
int stdoutPipe = -1;

struct Outcome {
  int status = -1;
  std::vector<std::string> stderrWrites;
  int demoRuns = 0;
  std::vector<std::string> tcpCalls;  // "target|port|mode"

  bool operator==(const Outcome&) const = default;
};

Outcome parseError(std::string_view program, const std::string& message) {
  return {2, {testsupport::Usage(program) + message + "\n"}, 0, {}};
}

std::string invalidArgument(std::string_view value, std::string_view name, std::string_view label,
                            textsyntax::NumError err) {
  const std::string q = textsyntax::Quote(value);
  return "invalid argument " + q + " for " + textsyntax::Quote("--" + std::string(name)) +
         " flag: " + std::string(label) + ": parsing " + q + ": " +
         (err == textsyntax::NumError::kRange ? "value out of range" : "invalid syntax");
}

// What the command line must do, read from the rules directly.
Outcome expected(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  std::string target = "127.0.0.1";
  std::uint16_t port = 9443;
  std::string enc;
  bool encGiven = false;
  bool demo = false;

  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") break;
    if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
      if (a[2] == '-' || a[2] == '=') return parseError(program, "bad flag syntax: " + a);
      const std::size_t eq = a.find('=', 2);
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      std::optional<std::string> value;
      if (eq != std::string::npos) value = a.substr(eq + 1);

      if (name == "target-ipv4" || name == "enc" || name == "port") {
        if (!value) {
          if (i + 1 == argv.size()) {
            return parseError(program, "flag needs an argument: --" + name);
          }
          value = argv[++i];
        }
        if (name == "port") {
          textsyntax::Uint16Result r = textsyntax::ParseUint16(*value);
          if (r.err != textsyntax::NumError::kNone) {
            return parseError(program, invalidArgument(*value, name, "ParseUint16", r.err));
          }
          port = r.value;
        } else if (name == "enc") {
          enc = *value;
          encGiven = true;
        } else {
          target = *value;
        }
      } else if (name == "demo-pipeline") {
        const std::string v = value.value_or("true");
        textsyntax::BoolResult r = textsyntax::ParseBool(v);
        if (r.err != textsyntax::NumError::kNone) {
          return parseError(program, invalidArgument(v, name, "ParseBool", r.err));
        }
        demo = r.value;
      } else if (name == "help") {
        return {0, {testsupport::Usage(program)}, 0, {}};
      } else {
        return parseError(program, "unknown flag: --" + name);
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      const std::string body = a.substr(1);
      if (body.starts_with("test.")) continue;
      if (body[0] == 'h') return {0, {testsupport::Usage(program)}, 0, {}};
      return parseError(program, "unknown shorthand flag: " +
                                     textsyntax::QuoteRune(static_cast<unsigned char>(body[0])) +
                                     " in -" + body);
    }
  }

  if (demo) return {0, {}, 1, {}};
  if (!addrtext::ParseTarget(target))
    return {2, {"invalid --target-ipv4: " + target + "\n"}, 0, {}};
  if (!encGiven || enc != "none") {
    return {2, {std::string(testsupport::kEncRefusal) + "\n"}, 0, {}};
  }
  Outcome run{0, {}, 0, {target + "|" + std::to_string(port) + "|none"}};
  if (port % 2 == 1) {
    run.status = 1;
    run.stderrWrites.push_back("client: " + std::string(kRunFailure) + "\n");
  }
  return run;
}

Outcome actual(const std::vector<std::string>& argv) {
  Outcome o;
  const client::Runtime rt{
      .writeStderr = [&o](std::string_view s) { o.stderrWrites.emplace_back(s); },
      .runClientPipelineDemo =
          [&o] {
            ++o.demoRuns;
            return vornel::Error();
          },
      .runTCPClient =
          [&o](const std::string& target, std::uint16_t port, const vornel::EncryptionMode& enc) {
            o.tcpCalls.push_back(target + "|" + std::to_string(port) + "|" + enc.text);
            return port % 2 == 1 ? vornel::Error::New(std::string(kRunFailure)) : vornel::Error();
          },
  };
  o.status = client::Run(argv, rt);
  return o;
}

std::string show(const std::vector<std::string>& argv, const Outcome& o) {
  std::string s;
  for (const std::string& a : argv) s += " " + textsyntax::Quote(a);
  s += "\n  status " + std::to_string(o.status) + ", demo runs " + std::to_string(o.demoRuns);
  for (const std::string& c : o.tcpCalls) s += "\n  tcp " + textsyntax::Quote(c);
  for (const std::string& w : o.stderrWrites) s += "\n  stderr " + textsyntax::Quote(w);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Standard output becomes a pipe that is checked after every input; the
  // fuzzer's own reports go to standard error.
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0 || ::dup2(p[1], 1) != 1) {
    std::perror("cli_fuzz: redirecting standard output");
    std::abort();
  }
  ::close(p[1]);
  stdoutPipe = p[0];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv;
  if (size > 0) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nul = in.find('\0', start);
      argv.emplace_back(in.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }

  const Outcome got = actual(argv);
  const Outcome want = expected(argv);
  if (got != want) {
    std::fprintf(stderr, "cli_fuzz: outcome differs for%s\nexpected:%s\n", show(argv, got).c_str(),
                 show(argv, want).c_str());
    std::abort();
  }

  std::fflush(stdout);
  char c = 0;
  if (::read(stdoutPipe, &c, 1) != -1 || errno != EAGAIN) {
    std::fprintf(stderr, "cli_fuzz: something reached standard output for%s\n",
                 show(argv, got).c_str());
    std::abort();
  }
  return 0;
}
