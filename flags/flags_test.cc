/*
 * Checks FlagSet and Quote against what flags.h promises, mostly through table-driven cases.
 * Options registers fourteen options into a fresh FlagSet and turns their variables back into
 * text. Each parse case compares that text with kDefaults plus the values the case expects to
 * change. RunCases drives the shared cases, while the integer, boolean, help and usage tests build
 * their own sets where they need other options. Death tests run ParseOrExit and bad registrations
 * in child processes and match the exit status and standard error.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using Kind = flags::FlagSet::Outcome::Kind;
using Values = std::map<std::string, std::string>;

// The program's fourteen options, registered in the program's order.
struct Options {
  std::string addr, password, engine;
  // The integer fields start at -1 or 1, which differ from every integer default registered below,
  // so matching kDefaults after Register shows that registration wrote each variable.
  std::int64_t concurrency = -1, overwrite = -1;
  std::string query, wikiFileName, action;
  std::uint64_t maxCount = 1, testTime = 1;
  std::string analyzer, bigJsonFile;
  std::uint64_t compressThreshold = 1;
  // This is a string option named h, so in these tests "-h" is an ordinary option that needs a
  // value, not a help request.
  std::string help;

  // Registration order differs from name order on purpose; Usage must still list the options by
  // ascending name, as kUsage checks.
  void Register(flags::FlagSet& fs) {
    fs.String(&addr, "a", "", "The address(ip:port) of redis to connect");
    fs.String(&password, "p", "", "The password of redis to connect");
    fs.String(&engine, "e", "", "The engine backend to run [vesksearch/redisearch]");
    fs.Int64(&concurrency, "c", 30, "Benchmark concurrency");
    fs.Int64(&overwrite, "o", 0,
             "Overwrite the doc (We will write the document with the same document id)");
    fs.String(&query, "q", "", "Search query string to benchmark");
    fs.String(&wikiFileName, "f", "", "Input file to ingest data from (wikipedia abstracts)");
    fs.String(&action, "t", "", "Specify the type of benchmark [write/search/readwrite]");
    fs.Uint64(&maxCount, "n", 100000, "Specify the number of docs to benchmark");
    fs.Uint64(&testTime, "d", 30, "Specify the number of seconds for the benchmark");
    fs.String(&analyzer, "z", "standard", "Specify the analyzer to use for query");
    fs.String(&bigJsonFile, "j", "", "Specify the big json file to write ");
    // The default needs more than 32 bits and fits only because the option is a 64-bit unsigned
    // one.
    fs.Uint64(&compressThreshold, "s", 10000000000,
              "Specify the compress threshold for vesksearch");
    fs.String(&help, "h", "help", "Print usage");
  }

  // Integers are rendered in decimal, so a parsed "0x10" shows as "16". Because the result is a
  // std::map, one equality check compares all fourteen values regardless of order.
  Values Text() const {
    return {{"a", addr},
            {"p", password},
            {"e", engine},
            {"c", std::to_string(concurrency)},
            {"o", std::to_string(overwrite)},
            {"q", query},
            {"f", wikiFileName},
            {"t", action},
            {"n", std::to_string(maxCount)},
            {"d", std::to_string(testTime)},
            {"z", analyzer},
            {"j", bigJsonFile},
            {"s", std::to_string(compressThreshold)},
            {"h", help}};
  }
};

// The text Text() yields right after Register; a case's expected values are this map with only its
// changed names overridden.
const Values kDefaults = {{"a", ""},
                          {"p", ""},
                          {"e", ""},
                          {"c", "30"},
                          {"o", "0"},
                          {"q", ""},
                          {"f", ""},
                          {"t", ""},
                          {"n", "100000"},
                          {"d", "30"},
                          {"z", "standard"},
                          {"j", ""},
                          {"s", "10000000000"},
                          {"h", "help"}};

// Options appear by ascending name. Only defaults that differ from the kind's zero value get a
// note (here -c, -d, -h, -n, -s and -z), and string defaults pass through Quote, hence the escaped
// quotation marks. The trailing space in -j's usage is kept as given.
const char kUsage[] =
    "Usage of ./build/searchbench:\n"
    "  -a string\n    \tThe address(ip:port) of redis to connect\n"
    "  -c int\n    \tBenchmark concurrency (default 30)\n"
    "  -d uint\n    \tSpecify the number of seconds for the benchmark (default 30)\n"
    "  -e string\n    \tThe engine backend to run [vesksearch/redisearch]\n"
    "  -f string\n    \tInput file to ingest data from (wikipedia abstracts)\n"
    "  -h string\n    \tPrint usage (default \"help\")\n"
    "  -j string\n    \tSpecify the big json file to write \n"
    "  -n uint\n    \tSpecify the number of docs to benchmark (default 100000)\n"
    "  -o int\n    \tOverwrite the doc (We will write the document with the same document id)\n"
    "  -p string\n    \tThe password of redis to connect\n"
    "  -q string\n    \tSearch query string to benchmark\n"
    "  -s uint\n    \tSpecify the compress threshold for vesksearch (default 10000000000)\n"
    "  -t string\n    \tSpecify the type of benchmark [write/search/readwrite]\n"
    "  -z string\n    \tSpecify the analyzer to use for query (default \"standard\")\n";

TEST(FlagSet, UsageOfTheProgramOptions) {
  flags::FlagSet fs("./build/searchbench");
  Options o;
  o.Register(fs);
  EXPECT_EQ(fs.Usage(), kUsage);
  EXPECT_EQ(o.Text(), kDefaults);  // registration sets the defaults
}

// One parse scenario for RunCases. message is compared for every kind, so kOk and kHelp cases must
// give an empty string.
struct Case {
  std::vector<std::string> args;
  Kind kind;
  std::string message;                 // for kError
  Values changed;                      // for kOk: values that differ from the defaults
  std::vector<std::string> rest = {};  // for kOk: arguments left over
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string line;
    // Brackets make empty and whitespace-only arguments visible in a failure trace.
    for (const auto& a : c.args) line += "[" + a + "] ";
    SCOPED_TRACE(line);
    // A fresh set and fresh variables for each case, so no value, Given entry or leftover argument
    // carries over from an earlier case.
    flags::FlagSet fs("prog");
    Options o;
    o.Register(fs);
    const auto outcome = fs.Parse(c.args);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.message, c.message);
    // On help or error only the outcome is checked, because options before an error may already
    // hold their new values.
    if (c.kind != Kind::kOk) continue;
    Values want = kDefaults;
    // For example, changed {{"c", "3"}} yields kDefaults with only c replaced by "3".
    for (const auto& [name, value] : c.changed) want[name] = value;
    EXPECT_EQ(o.Text(), want);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(FlagSet, ParsesForms) {
  // Several cases pin down subtle forms. In "-q=a=b" only the first "=" separates name from value.
  // In {"-q", "--", "-a", "x"} the "--" is consumed as -q's value, so it does not stop parsing and
  // -a is still read. "-c -5" shows that a value beginning with a dash is accepted.
  RunCases({
      {{}, Kind::kOk, "", {}},
      {{"-a", "host:1"}, Kind::kOk, "", {{"a", "host:1"}}},
      {{"--a", "host:1"}, Kind::kOk, "", {{"a", "host:1"}}},
      {{"-a=host:1"}, Kind::kOk, "", {{"a", "host:1"}}},
      {{"--a=host:1"}, Kind::kOk, "", {{"a", "host:1"}}},
      {{"-q=a=b"}, Kind::kOk, "", {{"q", "a=b"}}},
      {{"-q="}, Kind::kOk, "", {{"q", ""}}},
      {{"-z", ""}, Kind::kOk, "", {{"z", ""}}},
      // The next argument is the value whatever it looks like.
      {{"-q", "-a"}, Kind::kOk, "", {{"q", "-a"}}},
      {{"-q", "--", "-a", "x"}, Kind::kOk, "", {{"q", "--"}, {"a", "x"}}},
      {{"-p", "-"}, Kind::kOk, "", {{"p", "-"}}},
      {{"-c", "-5"}, Kind::kOk, "", {{"c", "-5"}}},
      // Text is taken unchanged.
      {{"-q", " a\tb\n"}, Kind::kOk, "", {{"q", " a\tb\n"}}},
      // Last value wins.
      {{"-c", "1", "--c=2", "-c", "3"}, Kind::kOk, "", {{"c", "3"}}},
      {{"-t", "search", "-t", "write"}, Kind::kOk, "", {{"t", "write"}}},
      // -h is an ordinary option of this program.
      {{"-h", "x"}, Kind::kOk, "", {{"h", "x"}}},
      {{"-h=help"}, Kind::kOk, "", {{"h", "help"}}},
      {{"-a", "h:1", "-e",    "vesksearch", "-c",        "4",  "-o", "1",  "-q",
        "q",  "-f",  "f.xml", "-t",         "readwrite", "-n", "5",  "-d", "6",
        "-z", "ik",  "-j",    "j.json",     "-s",        "7",  "-p", "pw"},
       Kind::kOk,
       "",
       {{"a", "h:1"},
        {"e", "vesksearch"},
        {"c", "4"},
        {"o", "1"},
        {"q", "q"},
        {"f", "f.xml"},
        {"t", "readwrite"},
        {"n", "5"},
        {"d", "6"},
        {"z", "ik"},
        {"j", "j.json"},
        {"s", "7"},
        {"p", "pw"}}},
  });
}

TEST(FlagSet, StopsParsing) {
  // "-" stays in Args() but "--" is consumed, so {"--", "--"} leaves exactly one "--". An empty
  // argument does not begin with a dash, so parsing stops there like at a word.
  RunCases({
      {{"-a", "h:1", "write", "-t", "write"},
       Kind::kOk,
       "",
       {{"a", "h:1"}},
       {"write", "-t", "write"}},
      {{"-a", "h:1", "-", "-t", "x"}, Kind::kOk, "", {{"a", "h:1"}}, {"-", "-t", "x"}},
      {{"-a", "h:1", "--", "-t", "x"}, Kind::kOk, "", {{"a", "h:1"}}, {"-t", "x"}},
      {{"--", "--"}, Kind::kOk, "", {}, {"--"}},
      {{"", "-t", "x"}, Kind::kOk, "", {}, {"", "-t", "x"}},
      // Nothing after the stop is looked at, not even a bad option.
      {{"x", "-nope", "---"}, Kind::kOk, "", {}, {"x", "-nope", "---"}},
  });
}

// Whether parsing stopped at a word, or at "-", "--" or the end.
TEST(FlagSet, StoppedAtWord) {
  // In {"-q", "river"} the word is consumed as -q's value, so parsing ends at the end of the
  // arguments and not at a word. An empty argument after an option's value counts as a word.
  const struct {
    std::vector<std::string> args;
    bool atWord;
  } kCases[] = {
      {{"-a", "h:1", "write", "-t", "x"}, true},
      {{"-a", "h:1", ""}, true},
      {{"-q", "--", "river", "-n", "10"}, true},  // "--" is the value of -q
      {{"-q", "river"}, false},
      {{"-a", "h:1", "-", "-t", "x"}, false},
      {{"-a", "h:1", "--", "river", "-t", "x"}, false},
      {{}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    flags::FlagSet fs("prog");
    Options o;
    o.Register(fs);
    ASSERT_EQ(fs.Parse({"x"}).kind, Kind::kOk);  // a stop at a word, forgotten by the next Parse
    ASSERT_EQ(fs.Parse(c.args).kind, Kind::kOk);
    EXPECT_EQ(fs.StoppedAtWord(), c.atWord);
  }
}

TEST(FlagSet, Errors) {
  // "---a" and "---" have too many dashes, and "-=x" and "-=" have an empty name, so all four are
  // syntax errors. "-h" here is a registered string with no value left, and "-c=" gives an empty
  // value that fails to convert. The last case shows the message quotes the raw value through
  // Quote.
  RunCases({
      {{"---a"}, Kind::kError, "bad flag syntax: ---a", {}},
      {{"--=x"}, Kind::kError, "bad flag syntax: --=x", {}},
      {{"-=x"}, Kind::kError, "bad flag syntax: -=x", {}},
      {{"-="}, Kind::kError, "bad flag syntax: -=", {}},
      {{"---"}, Kind::kError, "bad flag syntax: ---", {}},
      {{"-x", "1"}, Kind::kError, "flag provided but not defined: -x", {}},
      {{"--x=1"}, Kind::kError, "flag provided but not defined: -x", {}},
      {{"-A", "1"}, Kind::kError, "flag provided but not defined: -A", {}},
      {{"-a", "h", "-help2"}, Kind::kError, "flag provided but not defined: -help2", {}},
      {{"-h"}, Kind::kError, "flag needs an argument: -h", {}},
      {{"-a", "h:1", "--t"}, Kind::kError, "flag needs an argument: -t", {}},
      {{"-c", "abc"}, Kind::kError, "invalid value \"abc\" for flag -c: parse error", {}},
      {{"-c="}, Kind::kError, "invalid value \"\" for flag -c: parse error", {}},
      {{"-n", "-1"}, Kind::kError, "invalid value \"-1\" for flag -n: parse error", {}},
      {{"-n", "+1"}, Kind::kError, "invalid value \"+1\" for flag -n: parse error", {}},
      {{"-s", "18446744073709551616"},
       Kind::kError,
       "invalid value \"18446744073709551616\" for flag -s: value out of range",
       {}},
      {{"-c", "9223372036854775808"},
       Kind::kError,
       "invalid value \"9223372036854775808\" for flag -c: value out of range",
       {}},
      {{"-c", "-9223372036854775809"},
       Kind::kError,
       "invalid value \"-9223372036854775809\" for flag -c: value out of range",
       {}},
      {{"-c", "a\"b\\c\n"},
       Kind::kError,
       "invalid value \"a\\\"b\\\\c\\n\" for flag -c: parse error",
       {}},
      // The first error ends parsing.
      {{"-x", "1", "-c", "abc"}, Kind::kError, "flag provided but not defined: -x", {}},
  });
}

TEST(FlagSet, HelpRequest) {
  // A help request ignores any joined value, and "-help" ends parsing before the undefined "-x" is
  // reached. Names are case-sensitive, so "-Help" is just undefined.
  RunCases({
      {{"-help"}, Kind::kHelp, "", {}},
      {{"--help"}, Kind::kHelp, "", {}},
      {{"-help=x"}, Kind::kHelp, "", {}},
      {{"--help="}, Kind::kHelp, "", {}},
      {{"-a", "h:1", "-help", "-x"}, Kind::kHelp, "", {}},
      {{"-Help"}, Kind::kError, "flag provided but not defined: -Help", {}},
  });
  // Where h is not an option, -h asks for help too.
  flags::FlagSet fs("prog");
  // No option is registered, so an unregistered h asks for help even in the joined form with a
  // value.
  EXPECT_EQ(fs.Parse({"-h"}).kind, Kind::kHelp);
  EXPECT_EQ(fs.Parse({"--h=1"}).kind, Kind::kHelp);
}

TEST(FlagSet, Integers) {
  // 2^64 - 1, the largest uint64 value.
  const std::string kMax64 = "18446744073709551615";
  // A leading 0 alone means octal, so "010" is 8. "-0x8000000000000000" is -2^63, the smallest
  // int64, which fits even though its magnitude exceeds the int64 maximum. The octal limit case is
  // a 1 followed by twenty-one 7s: 1 + 21 × 3 = 64 one bits.
  RunCases({
      {{"-c", "0x10"}, Kind::kOk, "", {{"c", "16"}}},
      {{"-c", "0XfF"}, Kind::kOk, "", {{"c", "255"}}},
      {{"-c", "010"}, Kind::kOk, "", {{"c", "8"}}},
      {{"-c", "0o17"}, Kind::kOk, "", {{"c", "15"}}},
      {{"-c", "0O17"}, Kind::kOk, "", {{"c", "15"}}},
      {{"-c", "0b101"}, Kind::kOk, "", {{"c", "5"}}},
      {{"-c", "0B11"}, Kind::kOk, "", {{"c", "3"}}},
      {{"-c", "0"}, Kind::kOk, "", {{"c", "0"}}},
      {{"-c", "00"}, Kind::kOk, "", {{"c", "0"}}},
      {{"-c", "+7"}, Kind::kOk, "", {{"c", "7"}}},
      {{"-c", "-0x10"}, Kind::kOk, "", {{"c", "-16"}}},
      {{"-c", "-0"}, Kind::kOk, "", {{"c", "0"}}},
      {{"-n", "1_000"}, Kind::kOk, "", {{"n", "1000"}}},
      {{"-n", "0x_1_f"}, Kind::kOk, "", {{"n", "31"}}},
      {{"-n", "0_7"}, Kind::kOk, "", {{"n", "7"}}},
      {{"-n", "0b_1"}, Kind::kOk, "", {{"n", "1"}}},
      {{"-c", "-1_0"}, Kind::kOk, "", {{"c", "-10"}}},
      // Range limits.
      {{"-c", "9223372036854775807"}, Kind::kOk, "", {{"c", "9223372036854775807"}}},
      {{"-c", "-9223372036854775808"}, Kind::kOk, "", {{"c", "-9223372036854775808"}}},
      {{"-c", "-0x8000000000000000"}, Kind::kOk, "", {{"c", "-9223372036854775808"}}},
      {{"-s", kMax64}, Kind::kOk, "", {{"s", kMax64}}},
      {{"-s", "0xffffffffffffffff"}, Kind::kOk, "", {{"s", kMax64}}},
      {{"-s", "0o1777777777777777777777"}, Kind::kOk, "", {{"s", kMax64}}},
  });
  // Values that are not numbers at all, and numbers that do not fit.
  const struct {
    std::string flag, value;
    // range picks the message's suffix. Text that is not a well-formed number gets "parse error"
    // even when it has too many digits. A well-formed number too large for the type gets "value
    // out of range", underscores included. A sign on an unsigned option, as in "-0" or "+0", is a
    // syntax error, and so is a digit outside ASCII.
    bool range;
  } kBad[] = {
      {"c", "", false},
      {"c", "+", false},
      {"c", "-", false},
      {"c", "+-1", false},
      {"c", " 1", false},
      {"c", "1 ", false},
      {"c", "1.0", false},
      {"c", "1e3", false},
      {"c", "0x", false},
      {"c", "0b", false},
      {"c", "0o", false},
      {"c", "08", false},
      {"c", "0b2", false},
      {"c", "0o8", false},
      {"c", "0xg", false},
      {"c", "_1", false},
      {"c", "1_", false},
      {"c", "1__0", false},
      {"c", "0_", false},
      {"c", "0x_", false},
      {"c", "-_1", false},
      {"c", "0_x1", false},
      {"n", "1_000_", false},
      {"c", "١", false},
      {"n", "-0", false},
      {"s", "+0", false},
      // Too many digits and junk: not a number, so a parse error.
      {"s", "99999999999999999999x", false},
      {"s", "18446744073709551616", true},
      {"s", "0x10000000000000000", true},
      {"s", "0b1" + std::string(64, '0'), true},
      {"s", "1_8446_7440_7370_9551_616", true},
      {"c", "9223372036854775808", true},
      {"c", "+9223372036854775808", true},
      {"c", "-9223372036854775809", true},
      {"c", "0x8000000000000000", true},
      {"c", "-18446744073709551616", true},
      {"o", "99999999999999999999999999", true},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.flag + " " + b.value);
    flags::FlagSet fs("prog");
    Options o;
    o.Register(fs);
    // The value goes in a separate argument so that even "", "-" or "+" is taken as the value and
    // reaches conversion.
    const auto outcome = fs.Parse({"-" + b.flag, b.value});
    EXPECT_EQ(outcome.kind, Kind::kError);
    // The expected message is built with Quote, so the loop also depends on Parse quoting values
    // the same way Quote does.
    EXPECT_EQ(outcome.message, "invalid value " + flags::Quote(b.value) + " for flag -" + b.flag +
                                   ": " + (b.range ? "value out of range" : "parse error"));
    EXPECT_EQ(o.Text(), kDefaults);  // a failed value leaves the variable alone
  }
}

TEST(Quote, Escapes) {
  const struct {
    std::string in, want;
  } kCases[] = {
      {"", R"("")"},
      {"standard", R"("standard")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"'` ~", R"("'` ~")"},
      {"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8, one escape each.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},                          // cut short
      {"\xc3(", R"("\xc3(")"},                        // bad continuation
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\x80", R"("\x80")"},
      // Invisible code points.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xae", R"("\u202e")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : kCases) {
    // The trace uses the expected text because the input may hold bytes a terminal cannot show.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(flags::Quote(c.in), c.want);
  }
}

TEST(FlagSet, UsageShowsOnlyNonZeroDefaults) {
  // The program name is printed as is, space included and unquoted.
  flags::FlagSet fs("p r");
  std::string s1, s2;
  std::int64_t i1, i2;
  std::uint64_t u1, u2;
  fs.String(&s1, "zz", "", "empty");
  // The default holds a quotation mark and a line feed. It appears escaped in the usage note but
  // raw in the variable, as the checks at the end show.
  fs.String(&s2, "B", "say \"hi\"\n", "quoted");
  fs.Int64(&i1, "i", 0, "zero");
  fs.Int64(&i2, "neg", -3, "negative");
  // An empty usage still produces the indented tab line, "    \t" followed by the line feed.
  fs.Uint64(&u1, "u", 0, "");
  fs.Uint64(&u2, "u2", 18446744073709551615u, "max");
  // Names sort byte-wise, so upper-case B comes before i. An empty string and 0 get no note, while
  // -3 and the unsigned maximum do.
  EXPECT_EQ(fs.Usage(),
            "Usage of p r:\n"
            "  -B string\n    \tquoted (default \"say \\\"hi\\\"\\n\")\n"
            "  -i int\n    \tzero\n"
            "  -neg int\n    \tnegative (default -3)\n"
            "  -u uint\n    \t\n"
            "  -u2 uint\n    \tmax (default 18446744073709551615)\n"
            "  -zz string\n    \tempty\n");
  EXPECT_EQ(s2, "say \"hi\"\n");
  EXPECT_EQ(i2, -3);
}

TEST(FlagSetDeathTest, ParseOrExit) {
  const auto run = [](std::vector<std::string> args) {
    flags::FlagSet fs("prog");
    Options o;
    o.Register(fs);
    fs.ParseOrExit(args);
    // ParseOrExit returns only on success. Exit code 42 then proves both that it returned and that
    // -c 7 was applied, while 43 would mean it returned without setting the value.
    std::exit(o.concurrency == 7 ? 42 : 43);  // returned with the value set
  };
  // The patterns are regular expressions anchored at the start of standard error: the message line
  // first, then the head of the usage text.
  EXPECT_EXIT(run({"-x", "1"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of prog:\n  -a string\n");
  EXPECT_EXIT(run({"-c", "abc"}), testing::ExitedWithCode(2),
              "^invalid value \"abc\" for flag -c: parse error\nUsage of prog:\n");
  EXPECT_EXIT(run({"--help"}), testing::ExitedWithCode(0), "^Usage of prog:\n  -a string\n");
  // "^$" requires standard error to be empty after a successful parse.
  EXPECT_EXIT(run({"-c", "7"}), testing::ExitedWithCode(42), "^$");
}

TEST(FlagSetDeathTest, BadRegistrationAborts) {
  std::string s;
  EXPECT_DEATH(
      {
        flags::FlagSet fs("prog");
        fs.String(&s, "a", "", "");
        fs.String(&s, "a", "", "");
      },
      "flag redefined: a");
  // A name containing "=" could never be given on the command line, since "=" separates name from
  // value, so registration rejects it.
  EXPECT_DEATH(
      {
        flags::FlagSet fs("prog");
        fs.String(&s, "a=b", "", "");
      },
      "bad name");
}

}  // namespace

// Values lists pairs by ascending name with integers in decimal. So "-0x10" reads back as "-16"
// and "0b11" as "3", while text with a space and an "=" comes back unchanged.
TEST(FlagSet, ValuesReadBackAsTheSameValues) {
  std::string s;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  flags::FlagSet fs("prog");
  fs.String(&s, "s", "", "text");
  fs.Int64(&i, "i", 0, "signed");
  fs.Uint64(&u, "u", 0, "unsigned");
  ASSERT_EQ(fs.Parse({"-s", "a =b", "-i=-0x10", "-u", "0b11"}).kind, flags::FlagSet::Outcome::kOk);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(fs.Values(), (Pairs{{"i", "-16"}, {"s", "a =b"}, {"u", "3"}}));
}

// Switches: "-name" alone is true; only the joined form takes a value, so in
// "-b false" the word is an argument and parsing stops there.
TEST(FlagSet, Booleans) {
  struct Want {
    Kind kind;
    std::string message;
    // The member defaults match the registered defaults, so a case lists only what the command
    // line changes.
    bool b = false, on = true;
    std::string s = "";
    std::vector<std::string> rest = {};
  };
  // In {"-b", "false"} the switch takes no value, so "false" stops parsing and stays in Args(). In
  // {"-b", "-s", "-on"}, "-on" is -s's value, not a switch. In {"-on=f", "-on"} the later bare
  // switch wins. An empty or mixed-case value like "tRUE" is rejected.
  const struct {
    std::vector<std::string> args;
    Want want;
  } kCases[] = {
      {{}, {Kind::kOk, ""}},
      {{"-b"}, {Kind::kOk, "", true}},
      {{"--b"}, {Kind::kOk, "", true}},
      {{"-b", "-s", "x"}, {Kind::kOk, "", true, true, "x"}},
      {{"-b", "false"}, {Kind::kOk, "", true, true, "", {"false"}}},
      {{"-b", "-s", "-on"}, {Kind::kOk, "", true, true, "-on"}},
      {{"-on=false"}, {Kind::kOk, "", false, false}},
      {{"-b=true", "-b=0", "--on=F"}, {Kind::kOk, "", false, false}},
      {{"-b=1"}, {Kind::kOk, "", true}},
      {{"-b=t"}, {Kind::kOk, "", true}},
      {{"-b=T"}, {Kind::kOk, "", true}},
      {{"-b=TRUE"}, {Kind::kOk, "", true}},
      {{"-b=True"}, {Kind::kOk, "", true}},
      {{"-on=f", "-on"}, {Kind::kOk, "", false, true}},
      {{"-on=FALSE"}, {Kind::kOk, "", false, false}},
      {{"-on=False"}, {Kind::kOk, "", false, false}},
      {{"-b=yes"}, {Kind::kError, "invalid boolean value \"yes\" for -b: parse error"}},
      {{"-b="}, {Kind::kError, "invalid boolean value \"\" for -b: parse error"}},
      {{"-b=tRUE"}, {Kind::kError, "invalid boolean value \"tRUE\" for -b: parse error"}},
  };
  for (const auto& c : kCases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "] ";
    SCOPED_TRACE(line);
    // The variables start opposite to the registered defaults, so the checks right after
    // registration show that Bool wrote them.
    bool b = true, on = false;
    std::string s = "unset";
    flags::FlagSet fs("prog");
    fs.Bool(&b, "b", false, "a switch");
    fs.Bool(&on, "on", true, "on by default");
    fs.String(&s, "s", "", "text");
    EXPECT_EQ(b, false);  // registration sets the defaults
    EXPECT_EQ(on, true);
    const auto outcome = fs.Parse(c.args);
    EXPECT_EQ(outcome.kind, c.want.kind);
    EXPECT_EQ(outcome.message, c.want.message);
    if (c.want.kind != Kind::kOk) continue;
    EXPECT_EQ(b, c.want.b);
    EXPECT_EQ(on, c.want.on);
    EXPECT_EQ(s, c.want.s);
    EXPECT_EQ(fs.Args(), c.want.rest);
  }
}

TEST(FlagSet, UsageOfBooleans) {
  bool b1, b2, b3;
  std::string s;
  flags::FlagSet fs("prog");
  fs.Bool(&b1, "tls", false, "Connect with TLS");
  fs.Bool(&b2, "keep", true, "Keep it");
  fs.Bool(&b3, "x", false, "One letter");
  fs.String(&s, "a", "", "text");
  // Only the one-letter name x keeps name and usage on one line, joined by a tab. keep's default
  // of true gets a note, and tls's false does not.
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -a string\n    \ttext\n"
            "  -keep\n    \tKeep it (default true)\n"
            "  -tls\n    \tConnect with TLS\n"
            "  -x\tOne letter\n");
}

TEST(FlagSet, GivenTellsWhatTheCommandLineSet) {
  bool b = false;
  std::string p, q;
  flags::FlagSet fs("prog");
  fs.Bool(&b, "b", false, "");
  fs.String(&p, "p", "", "");
  fs.String(&q, "q", "", "");
  // "-b=false" sets b to its default and still counts as given. The "-q" after "--" is only a
  // leftover argument, so q is not given.
  ASSERT_EQ(fs.Parse({"-p=", "-b=false", "--", "-q", "x"}).kind, Kind::kOk);
  EXPECT_TRUE(fs.Given("p"));  // given, even though empty as by default
  EXPECT_TRUE(fs.Given("b"));
  EXPECT_FALSE(fs.Given("q"));
  ASSERT_EQ(fs.Parse({"-q", "x"}).kind, Kind::kOk);
  EXPECT_FALSE(fs.Given("p"));  // each Parse starts afresh
  EXPECT_TRUE(fs.Given("q"));
}

TEST(FlagSet, BooleanValuesReadBack) {
  bool b = false, on = true;
  flags::FlagSet fs("prog");
  fs.Bool(&b, "b", false, "");
  fs.Bool(&on, "on", true, "");
  ASSERT_EQ(fs.Parse({"-b", "-on=0"}).kind, Kind::kOk);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs values = fs.Values();
  EXPECT_EQ(values, (Pairs{{"b", "true"}, {"on", "false"}}));
  std::vector<std::string> args;
  // The arguments are rebuilt in joined form because a boolean takes a value only that way; "-on
  // false" would stop parsing at "false".
  for (const auto& [name, value] : values) args.push_back("-" + name + "=" + value);
  bool b2 = false, on2 = true;
  flags::FlagSet back("prog");
  back.Bool(&b2, "b", false, "");
  back.Bool(&on2, "on", true, "");
  ASSERT_EQ(back.Parse(args).kind, Kind::kOk);
  EXPECT_EQ(b2, true);
  EXPECT_EQ(on2, false);
}
