/*
 * Runs client::Run in-process with recording callbacks in place of its side effects, so no
 * connection is opened and no demo pipeline starts. The table tests hand Case rows to RunCases,
 * which gives each row a fresh FakeWorld, puts the program name before its arguments and compares
 * status, standard error, TCP calls and demo runs. Standard error is compared write by write, so a
 * message split over two writes fails even when its text is right. Tests that need another program
 * name, an empty argument vector or a failure in either mode call Run directly.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace client {
namespace {

// Built for the program name "client", so it matches only runs whose args[0] is exactly that, as
// RunCases passes it.
const std::string kUsage = testsupport::Usage("client");
// Unlike a parse error, this refusal comes without the usage text in front, though both end with
// status 2.
const std::string kEncMessage = std::string(testsupport::kEncRefusal) + "\n";

// One string, not two, because Run joins usage and message in a single writeStderr call.
std::string UsageThen(const std::string& message) { return kUsage + message + "\n"; }

// Records every side effect Run asks for; the TCP client can be told to fail.
struct FakeWorld {
  std::vector<std::string> stderrWrites;
  int demoRuns = 0;
  std::vector<std::string> tcpCalls;  // "target|port|mode"
  std::string tcpFailure;             // returned as an error when not empty

  // The lambdas hold this, so the FakeWorld must stay in place and outlive the Runtime it returns.
  Runtime Wire() {
    return Runtime{
        .writeStderr = [this](std::string_view s) { stderrWrites.emplace_back(s); },
        .runClientPipelineDemo =
            [this] {
              ++demoRuns;
              return vornel::Error();
            },
        .runTCPClient =
            [this](const std::string& target, std::uint16_t port,
                   const vornel::EncryptionMode& enc) {
              tcpCalls.push_back(target + "|" + std::to_string(port) + "|" + enc.text);
              // A default Error tests as false in Run and so counts as success.
              return tcpFailure.empty() ? vornel::Error() : vornel::Error::New(tcpFailure);
            },
    };
  }
};

// Rows are filled by position, so the order of the fields matters. A row that stops after
// stderrWrites also expects no TCP call and no demo run; in {{"--demo-pipeline"}, 0, {}, {}, 1}
// the last 1 is demoRuns.
struct Case {
  std::vector<std::string> args;  // after the program name
  int status;
  std::vector<std::string> stderrWrites;
  std::vector<std::string> tcpCalls = {};
  int demoRuns = 0;
  std::string tcpFailure = {};
};

// The brackets make empty arguments and blanks visible in a failure trace: "--port" and " 80" show
// as client <--port> < 80>.
std::string Show(const std::vector<std::string>& args) {
  std::string s = "client";
  for (const auto& a : args) s += " <" + a + ">";
  return s;
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.args));
    FakeWorld world;
    world.tcpFailure = c.tcpFailure;
    std::vector<std::string> argv = {"client"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    // Run must leave standard output alone. The capture has to be collected before the next row
    // starts, since GoogleTest allows one at a time.
    testing::internal::CaptureStdout();
    int status = Run(argv, world.Wire());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(world.stderrWrites, c.stderrWrites);
    EXPECT_EQ(world.tcpCalls, c.tcpCalls);
    EXPECT_EQ(world.demoRuns, c.demoRuns);
  }
}

// Help goes to standard error with status 0. The last row shows that reading stops at -h: the
// unknown flag behind it is not reported.
TEST(CliTest, HelpWritesUsageOnly) {
  RunCases({
      {{"-h"}, 0, {kUsage}},
      {{"-help"}, 0, {kUsage}},
      {{"-hx"}, 0, {kUsage}},
      {{"--help"}, 0, {kUsage}},
      {{"--help=yes"}, 0, {kUsage}},
      // The usage text shows the defaults, not what was parsed before.
      {{"--port", "80", "--target-ipv4=10.0.0.1", "--enc", "none", "-h"}, 0, {kUsage}},
      // Help ends the reading before the mode is chosen.
      {{"--demo-pipeline", "--help"}, 0, {kUsage}},
      {{"--enc", "none", "-h", "--bogus"}, 0, {kUsage}},
  });
}

// A word behind a single dash is read as shorthand letters, so -enc is refused for its 'e' and not
// taken as --enc. In the \x7f row the quoted letter is escaped while the argument after "in" stays
// raw.
TEST(CliTest, ParseErrorsWriteUsageAndMessageInOneWrite) {
  auto invalid = [](const std::string& value, const std::string& flag, const std::string& reason) {
    return UsageThen("invalid argument \"" + value + "\" for \"--" + flag + "\" flag: " + reason);
  };
  RunCases({
      {{"--bogus"}, 2, {UsageThen("unknown flag: --bogus")}},
      {{"--bogus=x", "--enc", "none"}, 2, {UsageThen("unknown flag: --bogus")}},
      {{"--HELP"}, 2, {UsageThen("unknown flag: --HELP")}},
      {{"--h"}, 2, {UsageThen("unknown flag: --h")}},
      {{"--target", "10.0.0.1"}, 2, {UsageThen("unknown flag: --target")}},
      {{"--Enc", "none"}, 2, {UsageThen("unknown flag: --Enc")}},
      // A parse error stops everything before any mode runs.
      {{"--demo-pipeline", "--bogus"}, 2, {UsageThen("unknown flag: --bogus")}},
      {{"--enc", "none", "--bogus"}, 2, {UsageThen("unknown flag: --bogus")}},
      {{"-p", "80"}, 2, {UsageThen("unknown shorthand flag: 'p' in -p")}},
      {{"-enc", "none"}, 2, {UsageThen("unknown shorthand flag: 'e' in -enc")}},
      {{"-\x7f"}, 2, {UsageThen("unknown shorthand flag: '\\x7f' in -\x7f")}},
      {{"--port"}, 2, {UsageThen("flag needs an argument: --port")}},
      {{"--enc"}, 2, {UsageThen("flag needs an argument: --enc")}},
      {{"--target-ipv4"}, 2, {UsageThen("flag needs an argument: --target-ipv4")}},
      {{"---enc", "none"}, 2, {UsageThen("bad flag syntax: ---enc")}},
      {{"--=none"}, 2, {UsageThen("bad flag syntax: --=none")}},
      {{"--port", "abc"},
       2,
       {invalid("abc", "port", "ParseUint16: parsing \"abc\": invalid syntax")}},
      {{"--port", "65536"},
       2,
       {invalid("65536", "port", "ParseUint16: parsing \"65536\": value out of range")}},
      {{"--port", "-1"}, 2, {invalid("-1", "port", "ParseUint16: parsing \"-1\": invalid syntax")}},
      {{"--demo-pipeline=yes"},
       2,
       {invalid("yes", "demo-pipeline", "ParseBool: parsing \"yes\": invalid syntax")}},
      {{"--demo-pipeline="},
       2,
       {invalid("", "demo-pipeline", "ParseBool: parsing \"\": invalid syntax")}},
  });
}

// The prefix chooses the base: 010 is octal 8, and 0x24E3 is 8192 + 1024 + 224 + 3 = 9443. 08
// fails because 8 is no octal digit. 70000x is out of range, not bad syntax, since the digits pass
// 65535 before the x is reached; x70000 fails at its first character.
TEST(CliTest, PortSyntax) {
  auto ok = [](const std::string& value, const std::string& port) {
    return Case{{"--port", value, "--enc", "none"}, 0, {}, {"127.0.0.1|" + port + "|none"}};
  };
  auto bad = [](const std::string& value, const std::string& reason) {
    return Case{
        {"--port", value, "--enc", "none"},
        2,
        {UsageThen("invalid argument \"" + value +
                   R"(" for "--port" flag: ParseUint16: parsing ")" + value + "\": " + reason)}};
  };
  RunCases({
      ok("010", "8"),
      ok("0x24E3", "9443"),
      ok("0X_24e3", "9443"),
      ok("0b1", "1"),
      ok("0o17", "15"),
      ok("1_000", "1000"),
      ok("65535", "65535"),
      ok("0", "0"),
      bad("65536", "value out of range"),
      bad("70000x", "value out of range"),
      bad("x70000", "invalid syntax"),
      bad("+80", "invalid syntax"),
      bad("08", "invalid syntax"),
      bad("0x", "invalid syntax"),
      bad("1__0", "invalid syntax"),
      bad("_1", "invalid syntax"),
      bad("1_", "invalid syntax"),
      bad(" 80", "invalid syntax"),
      bad("", "invalid syntax"),
  });
}

// The rows pin the order of Run's checks: parsing, demo, target, then --enc. In "--enc --port 80"
// the value of --enc is "--port" and 80 is a stray, hence the encryption message. A boolean takes
// a value only after "=", so "--demo-pipeline false" still runs the demo.
TEST(CliTest, StartUpSequence) {
  const std::vector<std::string> defaultCall = {"127.0.0.1|9443|none"};
  RunCases({
      {{}, 2, {kEncMessage}},
      {{"--enc", "none"}, 0, {}, defaultCall},
      {{"--enc=none", "--port=80", "--target-ipv4", "10.0.0.1"}, 0, {}, {"10.0.0.1|80|none"}},
      // --enc present but not "none" reads exactly like --enc missing.
      {{"--enc="}, 2, {kEncMessage}},
      {{"--enc", "NONE"}, 2, {kEncMessage}},
      {{"--enc", "none "}, 2, {kEncMessage}},
      // A value-taking option swallows whatever follows.
      {{"--enc", "--port", "80"}, 2, {kEncMessage}},
      {{"--enc", "-h"}, 2, {kEncMessage}},
      {{"--", "--enc", "none"}, 2, {kEncMessage}},
      // The last occurrence wins.
      {{"--enc", "none", "--enc", "x"}, 2, {kEncMessage}},
      {{"--enc", "x", "--enc", "none"}, 0, {}, defaultCall},
      {{"--port", "1", "--port", "2", "--enc", "none"}, 0, {}, {"127.0.0.1|2|none"}},
      // Ignored arguments.
      {{"-test.v", "-", "", "stray", "--enc", "none", "-test.run=X"}, 0, {}, defaultCall},
      // The demo needs neither a sound target nor --enc.
      {{"--demo-pipeline"}, 0, {}, {}, 1},
      {{"--demo-pipeline", "false"}, 0, {}, {}, 1},
      {{"--demo-pipeline=1", "--target-ipv4", "localhost", "--enc", "x"}, 0, {}, {}, 1},
      {{"--demo-pipeline=false", "--enc", "none"}, 0, {}, defaultCall},
      {{"--demo-pipeline", "--demo-pipeline=False"}, 2, {kEncMessage}},
      // The target is checked before --enc.
      {{"--target-ipv4", "localhost"}, 2, {"invalid --target-ipv4: localhost\n"}},
  });
}

// Each row passes --enc none, so a rejection can come only from the target.
TEST(CliTest, TargetCheck) {
  // The expected call repeats the typed spelling: ::FFFF:7f00:1 must arrive with its capitals, not
  // as 127.0.0.1.
  auto accepted = [](const std::string& target) {
    return Case{{"--target-ipv4", target, "--enc", "none"}, 0, {}, {target + "|9443|none"}};
  };
  // The message carries the target raw, so the row with a line break and a \xff byte expects both
  // unescaped.
  auto rejected = [](const std::string& target) {
    return Case{
        {"--target-ipv4", target, "--enc", "none"}, 2, {"invalid --target-ipv4: " + target + "\n"}};
  };
  RunCases({
      accepted("10.0.0.1"),
      accepted("0.0.0.0"),
      accepted("255.255.255.255"),
      // Mapped IPv6 forms go on unchanged, not rewritten to dotted form.
      accepted("::ffff:10.0.0.1"),
      accepted("::FFFF:7f00:1"),
      accepted("0:0:0:0:0:ffff:7f00:1"),
      rejected("010.0.0.1"),
      rejected("10.0.0"),
      rejected("127.1"),
      rejected("10.0.0.1."),
      rejected("10.0.0.1:80"),
      rejected(" 10.0.0.1"),
      rejected("256.1.1.1"),
      rejected("::1"),
      rejected("::10.0.0.1"),
      rejected("::ffff:10.0.0.1%eth0"),
      rejected("fe80::1%eth0"),
      rejected("localhost"),
      rejected(""),
      rejected("10.0.0.1\n\xff"),
  });
}

// Whatever stops either mode after the command line is one "client: " line
// and status 1.
TEST(CliTest, ClientFailureIsOneLineAndStatusOne) {
  struct {
    const char* name;
    // One function serves both callbacks, so the two modes meet the same failure.
    std::function<vornel::Error()> outcome;
    std::string line;
  } const kOutcomes[] = {
      {"connection refused",
       [] { return vornel::Error::New("dial tcp 127.0.0.1:9443: connect: connection refused"); },
       "client: dial tcp 127.0.0.1:9443: connect: connection refused\n"},
      {"thread not started", [] { return vornel::Error::New("resource temporarily unavailable"); },
       "client: resource temporarily unavailable\n"},
  };
  for (const auto& o : kOutcomes) {
    // Run sends the errors of both modes through clientFailed, so line and status must not depend
    // on the mode.
    for (bool demo : {false, true}) {
      SCOPED_TRACE(std::string(o.name) + (demo ? ", demo" : ", TCP mode"));
      std::vector<std::string> stderrWrites;
      const Runtime rt{
          .writeStderr = [&](std::string_view s) { stderrWrites.emplace_back(s); },
          .runClientPipelineDemo = o.outcome,
          .runTCPClient = [&](const std::string&, std::uint16_t,
                              const vornel::EncryptionMode&) { return o.outcome(); },
      };
      const std::vector<std::string> argv =
          demo ? std::vector<std::string>{"client", "--demo-pipeline"}
               : std::vector<std::string>{"client", "--enc", "none"};
      EXPECT_EQ(client::Run(argv, rt), 1);
      EXPECT_EQ(stderrWrites, std::vector<std::string>{o.line});
    }
  }
}

// The name goes into the heading unescaped, and an empty one leaves "Usage of :". RunCases cannot
// test this, as its program name is fixed.
TEST(CliTest, UsageHeadingShowsProgramNameAsReceived) {
  struct {
    std::vector<std::string> argv;
    int status;
    std::string heading;
  } cases[] = {
      {{"./build/bin/client", "-h"}, 0, "Usage of ./build/bin/client:\n"},
      {{"", "--bogus"}, 2, "Usage of :\n"},
      {{"cli\xffnt", "-h"}, 0, "Usage of cli\xffnt:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    FakeWorld world;
    EXPECT_EQ(client::Run(c.argv, world.Wire()), c.status);
    // An assertion that ends the test, because the lines below index the first write.
    ASSERT_EQ(world.stderrWrites.size(), 1u);
    EXPECT_TRUE(world.stderrWrites[0].starts_with(c.heading));
    // Behind the heading the options text must be the same for every name; only the status 2 row
    // adds a message.
    EXPECT_EQ(
        world.stderrWrites[0].substr(c.heading.size()),
        std::string(testsupport::kUsageOptions) + (c.status == 2 ? "unknown flag: --bogus\n" : ""));
  }
}

// A process may be started with no argument vector at all.
TEST(CliTest, EmptyArgumentVector) {
  // With {} the span has no args[0] at all. Run then uses an empty name and the defaults, and
  // stops at the missing --enc.
  FakeWorld world;
  EXPECT_EQ(client::Run({}, world.Wire()), 2);
  EXPECT_EQ(world.stderrWrites, std::vector<std::string>{kEncMessage});
}

}  // namespace
}  // namespace client
