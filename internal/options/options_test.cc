/*
 * Runs FlagSet::Parse over tables of command lines and compares the outcome with what is expected,
 * then checks the text that Usage builds. A Case holds the arguments and the wanted result;
 * RunCases parses them into a fresh TestSet and compares the status, the message and
 * TestSet::State, which flattens values, given marks and collected arguments into one string. No
 * case therefore sees what an earlier one stored. The usage tests build their own FlagSet, because
 * they depend on names, defaults and the order of definition.
 */
#include "options/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace options {
namespace {

// A set with one option of each kind and two text options, so that tests see
// both a value-taking option and the bool, and a non-empty text default.
struct TestSet {
  // Must stay the first member: members are initialized in declaration order, and the initializers
  // below call into set.
  FlagSet set;
  // What Parse stores shows through these references, without a lookup by name. In a copied
  // TestSet they would still refer to the options of the original, so build a new one instead.
  TextFlag& addr = set.Text("addr", "127.0.0.1", "address to use");
  Uint16Flag& count = set.Uint16("count", 7, "how many");
  BoolFlag& verbose = set.Bool("verbose", false, "say more");
  TextFlag& mode = set.Text("mode", "", "the mode");

  // Every value, given mark and collected argument, in one comparable line.
  std::string State() const {
    // A '!' after a value means that the option was given. It tells --count=7, shown as
    // "count=7!", from the untouched default "count=7".
    std::string s = "addr=" + addr.value + (addr.given ? "!" : "") +
                    " count=" + std::to_string(count.value) + (count.given ? "!" : "") +
                    " verbose=" + (verbose.value ? "true" : "false") + (verbose.given ? "!" : "") +
                    " mode=" + mode.value + (mode.given ? "!" : "") + " args=[";
    // The bar goes only between arguments, so an empty one in the middle shows as two bars in a
    // row. A single empty argument would look like none at all, so a case needs another argument
    // beside it.
    for (std::size_t i = 0; i < set.Args().size(); ++i) s += (i ? "|" : "") + set.Args()[i];
    return s + "]";
  }
};

// The State of a TestSet in which nothing was stored. It has to change together with the defaults
// in TestSet; error cases use it to show that a rejected option left no value and no given mark
// behind.
constexpr char kDefaults[] = "addr=127.0.0.1 count=7 verbose=false mode= args=[]";

// One command line and its wanted result. The message is empty for success and for help, so a
// stray text fails those cases too.
struct Case {
  std::vector<std::string> args;
  ParseStatus status;
  std::string message;
  std::string state;  // checked for every outcome: stored values stay stored
};

// The brackets keep argument borders and empty arguments visible in a failure: "--mode" followed
// by an empty value prints as <--mode><>.
std::string Show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "<" + a + ">";
  return s;
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the command line in every failure reported until the end of this pass of the loop; the
    // tables have no other label for a row.
    SCOPED_TRACE(Show(c.args));
    TestSet t;
    ParseOutcome out = t.set.Parse(c.args);
    // EXPECT instead of ASSERT, so that one bad row still shows its message and state, and the
    // later rows still run.
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(t.State(), c.state);
  }
}

// Short names that keep most table rows on one line.
constexpr ParseStatus kOk = ParseStatus::kOk;
constexpr ParseStatus kHelp = ParseStatus::kHelp;
constexpr ParseStatus kError = ParseStatus::kError;

// Both spellings, a separate value and one after '=', must store the same. Only the first '='
// splits, so --mode=a=b= stores "a=b=". Numbers may be hexadecimal, 0x10 being 16, and 65535 is
// the largest that fits.
TEST(FlagSetTest, StoresValues) {
  RunCases({
      {{}, kOk, "", kDefaults},
      {{"--mode", "x"}, kOk, "", "addr=127.0.0.1 count=7 verbose=false mode=x! args=[]"},
      {{"--mode=x"}, kOk, "", "addr=127.0.0.1 count=7 verbose=false mode=x! args=[]"},
      // An empty value still counts as given.
      {{"--mode="}, kOk, "", "addr=127.0.0.1 count=7 verbose=false mode=! args=[]"},
      {{"--mode", ""}, kOk, "", "addr=127.0.0.1 count=7 verbose=false mode=! args=[]"},
      {{"--mode=a=b="}, kOk, "", "addr=127.0.0.1 count=7 verbose=false mode=a=b=! args=[]"},
      // The next argument is the value whatever it looks like.
      {{"--mode", "--count", "80"},
       kOk,
       "",
       "addr=127.0.0.1 count=7 verbose=false mode=--count! args=[80]"},
      {{"--mode", "-h"}, kOk, "", "addr=127.0.0.1 count=7 verbose=false mode=-h! args=[]"},
      {{"--mode", "--"}, kOk, "", "addr=127.0.0.1 count=7 verbose=false mode=--! args=[]"},
      {{"--count", "0x10"}, kOk, "", "addr=127.0.0.1 count=16! verbose=false mode= args=[]"},
      {{"--count=0"}, kOk, "", "addr=127.0.0.1 count=0! verbose=false mode= args=[]"},
      {{"--count", "65535"}, kOk, "", "addr=127.0.0.1 count=65535! verbose=false mode= args=[]"},
      // A bool alone is true and never takes the next argument.
      {{"--verbose"}, kOk, "", "addr=127.0.0.1 count=7 verbose=true! mode= args=[]"},
      {{"--verbose", "false"}, kOk, "", "addr=127.0.0.1 count=7 verbose=true! mode= args=[false]"},
      {{"--verbose=false"}, kOk, "", "addr=127.0.0.1 count=7 verbose=false! mode= args=[]"},
      {{"--verbose=T"}, kOk, "", "addr=127.0.0.1 count=7 verbose=true! mode= args=[]"},
      // The last occurrence wins.
      {{"--mode", "a", "--mode=b", "--count", "1", "--count", "2"},
       kOk,
       "",
       "addr=127.0.0.1 count=2! verbose=false mode=b! args=[]"},
      {{"--verbose", "--verbose=0"},
       kOk,
       "",
       "addr=127.0.0.1 count=7 verbose=false! mode= args=[]"},
  });
}

// Options are still recognized after a plain argument: --addr x is stored although "a" came before
// it. A lone "-" and an empty argument are collected like other text, and so is a second "--" once
// the first has ended the options.
TEST(FlagSetTest, CollectsNonOptionArguments) {
  RunCases({
      {{"a", "-", "", "--addr", "x", "b"},
       kOk,
       "",
       "addr=x! count=7 verbose=false mode= args=[a|-||b]"},
      // "--" ends the options; it is not collected itself.
      {{"--", "--mode", "x", "-h", "--"},
       kOk,
       "",
       "addr=127.0.0.1 count=7 verbose=false mode= args=[--mode|x|-h|--]"},
      {{"a", "--", "b"}, kOk, "", "addr=127.0.0.1 count=7 verbose=false mode= args=[a|b]"},
      // Test harness arguments are dropped without a trace.
      {{"-test.v", "-test.run=X", "-test."}, kOk, "", kDefaults},
  });
}

// A value attached to --help is ignored, and -hx counts as help because its first letter decides.
// What was stored before the request stays stored.
TEST(FlagSetTest, HelpRequests) {
  RunCases({
      {{"--help"}, kHelp, "", kDefaults},
      {{"--help=yes"}, kHelp, "", kDefaults},
      {{"--help="}, kHelp, "", kDefaults},
      {{"-h"}, kHelp, "", kDefaults},
      {{"-help"}, kHelp, "", kDefaults},
      {{"-hx"}, kHelp, "", kDefaults},
      // Help ends the reading: nothing after it is examined.
      {{"--mode", "a", "-h", "--bogus", "--mode", "b"},
       kHelp,
       "",
       "addr=127.0.0.1 count=7 verbose=false mode=a! args=[]"},
  });
}

// For an unknown long option the message holds the name up to '=', while bad syntax repeats the
// whole argument. "-test" lacks the dot of the dropped harness arguments, so it is read as the
// shorthand 't'. For a number, 65536 is out of range, but -1 is a syntax error because no sign is
// accepted.
TEST(FlagSetTest, Errors) {
  RunCases({
      {{"--bogus"}, kError, "unknown flag: --bogus", kDefaults},
      {{"--bogus=1"}, kError, "unknown flag: --bogus", kDefaults},
      // Exact names only: no case folding, no abbreviations.
      {{"--MODE", "x"}, kError, "unknown flag: --MODE", kDefaults},
      {{"--HELP"}, kError, "unknown flag: --HELP", kDefaults},
      {{"--h"}, kError, "unknown flag: --h", kDefaults},
      {{"--mod", "x"}, kError, "unknown flag: --mod", kDefaults},
      {{"---mode"}, kError, "bad flag syntax: ---mode", kDefaults},
      {{"---"}, kError, "bad flag syntax: ---", kDefaults},
      {{"--=x"}, kError, "bad flag syntax: --=x", kDefaults},
      {{"--="}, kError, "bad flag syntax: --=", kDefaults},
      {{"--mode"}, kError, "flag needs an argument: --mode", kDefaults},
      {{"--count"}, kError, "flag needs an argument: --count", kDefaults},
      {{"-p", "80"}, kError, "unknown shorthand flag: 'p' in -p", kDefaults},
      {{"-mode"}, kError, "unknown shorthand flag: 'm' in -mode", kDefaults},
      {{"-test"}, kError, "unknown shorthand flag: 't' in -test", kDefaults},
      {{"-H"}, kError, "unknown shorthand flag: 'H' in -H", kDefaults},
      {{"-'"}, kError, "unknown shorthand flag: '\\'' in -'", kDefaults},
      {{"-\x01"}, kError, "unknown shorthand flag: '\\x01' in -\x01", kDefaults},
      // The first byte alone is the character: 0xc3 is U+00C3, even though
      // it starts the UTF-8 form of U+00E9 here.
      {{"-\xc3\xa9"}, kError, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9", kDefaults},
      {{"--count", "abc"},
       kError,
       "invalid argument \"abc\" for \"--count\" flag: ParseUint16: parsing "
       "\"abc\": invalid syntax",
       kDefaults},
      {{"--count=65536"},
       kError,
       "invalid argument \"65536\" for \"--count\" flag: ParseUint16: parsing "
       "\"65536\": value out of range",
       kDefaults},
      {{"--count", "-1"},
       kError,
       "invalid argument \"-1\" for \"--count\" flag: ParseUint16: parsing "
       "\"-1\": invalid syntax",
       kDefaults},
      {{"--count", ""},
       kError,
       "invalid argument \"\" for \"--count\" flag: ParseUint16: parsing "
       "\"\": invalid syntax",
       kDefaults},
      {{"--verbose=yes"},
       kError,
       "invalid argument \"yes\" for \"--verbose\" flag: ParseBool: parsing "
       "\"yes\": invalid syntax",
       kDefaults},
      {{"--verbose="},
       kError,
       "invalid argument \"\" for \"--verbose\" flag: ParseBool: parsing \"\": "
       "invalid syntax",
       kDefaults},
      // Values in messages are quoted, with escapes for control bytes and
      // invalid UTF-8.
      {{"--count=\"\n\xff"},
       kError,
       "invalid argument \"\\\"\\n\\xff\" for \"--count\" flag: ParseUint16: "
       "parsing \"\\\"\\n\\xff\": invalid syntax",
       kDefaults},
      // The first error ends the reading; what was stored before it stays.
      {{"--mode", "a", "--bogus", "--mode", "b", "-h"},
       kError,
       "unknown flag: --bogus",
       "addr=127.0.0.1 count=7 verbose=false mode=a! args=[]"},
      {{"--count", "x", "--count", "1"},
       kError,
       "invalid argument \"x\" for \"--count\" flag: ParseUint16: parsing "
       "\"x\": invalid syntax",
       kDefaults},
  });
}

// Neither length, invalid UTF-8 nor a zero byte may cut or change an argument. Unlike a rejected
// value, an unknown name appears in the message as raw bytes, without escapes.
TEST(FlagSetTest, ArbitraryBytes) {
  std::string junk(1 << 20, '\xff');
  // Splits "--" plus junk into a seven-byte name and a value, so the message must end after those
  // seven bytes. In --mode=junk the split has already happened, and this '=' stays part of the
  // value.
  junk[7] = '=';
  // Any step that went through a C string would stop here and lose the rest of the megabyte.
  junk[100] = '\0';
  RunCases({
      {{"--" + junk}, kError, "unknown flag: --" + junk.substr(0, 7), kDefaults},
      {{"--mode=" + junk},
       kOk,
       "",
       "addr=127.0.0.1 count=7 verbose=false mode=" + junk + "! args=[]"},
      {{junk, std::string(1, '\0')},
       kOk,
       "",
       "addr=127.0.0.1 count=7 verbose=false mode= args=[" + junk + "|" + std::string(1, '\0') +
           "]"},
  });
}

TEST(FlagSetTest, UsageListsDefaultsSortedByName) {
  FlagSet set;
  // Defined out of order; byte order puts upper case and '-' before 'a'.
  set.Bool("zeta", false, "a bool");
  // The longest entry sets the column of the descriptions, which start three spaces after it. Its
  // default also needs escapes, so the usage must show \" and \n instead of a real line break.
  set.Text("alpha-long-name", "say \"hi\"\n", "a text with a default");
  // Zero, like false and the empty text, gets no "(default ...)" note; compare b below, whose 80
  // is shown.
  set.Uint16("Num", 0, "a number defaulting to zero");
  set.Uint16("b", 80, "a number");
  set.Text("c", "", "a text without a default");
  set.Bool("on", true, "a bool that is on");
  // Gives b, c and zeta new values before Usage is called. The wanted text still says 80 for b and
  // nothing for c and zeta: the usage shows the defaults as defined, not the current values.
  ASSERT_EQ(set.Parse(std::vector<std::string>{"--b", "1", "--c=x", "--zeta"}).status,
            ParseStatus::kOk);

  // In the raw string the backslashes stand for themselves, as the usage prints them. The text
  // begins directly after the opening parenthesis, and its last line ends in a line break.
  EXPECT_EQ(set.Usage("./bin/prog"),
            R"(Usage of ./bin/prog:
      --Num uint16               a number defaulting to zero
      --alpha-long-name string   a text with a default (default "say \"hi\"\n")
      --b uint16                 a number (default 80)
      --c string                 a text without a default
      --on                       a bool that is on (default true)
      --zeta                     a bool
)");
}

// With no options only the heading remains, and an empty program name is put in as it is.
TEST(FlagSetTest, UsageOfEmptySet) {
  FlagSet set;
  EXPECT_EQ(set.Usage(""), "Usage of :\n");
}

}  // namespace
}  // namespace options
