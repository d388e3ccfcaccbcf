// Runs the searchbench program as a child process and checks what reaches
// standard output, standard error and the exit status for the command-line
// paths that end before any server is needed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "fixture/ports.h"
#include "fixture/run_program.h"

namespace searchbench {

namespace {

// Path of the program under test, also passed as argv[0], so the usage head every test expects
// reads "Usage of " followed by this same path.
const std::string kBin = SEARCHBENCH_BIN;

// Runs the program with argv[0] = kBin; a hang fails the test after 30 s.
fixture::ProgramResult RunCli(const std::vector<std::string>& args) {
  // argv[0] comes first so the program sees the name the usage text is built from; the test's own
  // arguments follow it unchanged.
  std::vector<std::string> argv = {kBin};
  argv.insert(argv.end(), args.begin(), args.end());
  // Thirty seconds bounds each run. A run that hits it is reported through timedOut, which the
  // next line records as a failure, and the partial result is still returned so the caller's
  // checks also run on it.
  const auto r = fixture::RunProgram(argv, std::chrono::seconds(30));
  EXPECT_FALSE(r.timedOut);
  return r;
}

// Whether anything connected to the listener: nothing should, since the
// paths below end before any connection is opened.
bool Connected(const fixture::Listener& server) {
  // The tests open the listener non-blocking, so accept returns below zero when no connection is
  // pending instead of waiting. This sees only connections made before the call, which is why
  // callers ask after every case has ended.
  const int c = accept(server.Fd(), nullptr, nullptr);
  if (c < 0) return false;
  close(c);
  return true;
}

// The usage text for the program name as invoked.
std::string Usage(const std::string& program) {
  // The text is compared byte for byte: each flag is two spaces, its name and type word (none for
  // -insecure and -tls), then a newline, four spaces and a tab before its description. Defaults
  // are in parentheses, and the flags are sorted by name, so adding or renaming a flag means
  // changing this text in place.
  return "Usage of " + program + ":\n" +
         "  -a string\n    \tThe address(ip:port) of redis to connect\n"
         "  -c int\n    \tBenchmark concurrency (default 30)\n"
         "  -cacert string\n    \tCA certificate file (PEM) to check the server with, instead of "
         "the system's\n"
         "  -cert string\n    \tClient certificate file (PEM) to present; needs -key\n"
         "  -client string\n    \tThis client's share I/N (0 <= I < N) of a plan that N clients "
         "run with the same options: -n, -rate and -write-rate are totals, documents and query "
         "lines shared\n"
         "  -d uint\n    \tSpecify the number of seconds for the benchmark (default 30)\n"
         "  -e string\n    \tThe engine backend to run [vesksearch/redisearch]\n"
         "  -f string\n    \tInput file to ingest data from (wikipedia abstracts)\n"
         "  -h string\n    \tPrint usage (default \"help\")\n"
         "  -insecure\n    \tDo not check the server's certificate or name (TLS without "
         "authenticating the server)\n"
         "  -j string\n    \tSpecify the big json file to write \n"
         "  -key string\n    \tPrivate key file (PEM) of the client certificate\n"
         "  -n uint\n    \tSpecify the number of docs to benchmark (default 100000)\n"
         "  -o int\n    \tOverwrite the doc (We will write the document with the same document "
         "id)\n"
         "  -p string\n    \tThe password of redis to connect\n"
         "  -probe uint\n    \tSeconds each probe of a capacity search (-slo) is measured; each "
         "follows -warmup seconds of warm-up, 2 unless given (default 10)\n"
         "  -q string\n    \tSearch query string to benchmark\n"
         "  -queries string\n    \tFile of search queries, one a line, sent in turn (instead of "
         "-q)\n"
         "  -rate uint\n    \tTarget rate of searches in operations per second over all search "
         "workers; 0 sends each search when the worker's last reply is in\n"
         "  -results string\n    \tFile to write the run's results to, as one JSON document (for "
         "searchbench-report)\n"
         "  -s uint\n    \tSpecify the compress threshold for vesksearch (default 10000000000)\n"
         "  -slo string\n    \tLatency goal of a capacity search, as p99=20ms: the search run "
         "finds the highest search rate whose response-time percentile stays within it (-rate: "
         "where to start)\n"
         "  -sni string\n    \tServer name to send and to check the certificate against, instead "
         "of the host of -a\n"
         "  -start-at string\n    \tRelease the workers at this wall-clock time, once connected "
         "and "
         "prepared: RFC 3339 with a zone (2026-12-15T09:00:00Z) or Unix seconds\n"
         "  -t string\n    \tSpecify the type of benchmark [write/search/readwrite]\n"
         "  -tls\n    \tConnect with TLS, checking the server's certificate\n"
         "  -user string\n    \tThe ACL user to authenticate as, with the password (AUTH user "
         "password)\n"
         "  -warmup uint\n    \tSeconds of searches before a search run is measured, with the "
         "same workers; not recorded\n"
         "  -write-rate uint\n    \tTarget rate of writes in operations per second over all "
         "write workers; 0 sends each write when the worker's last reply is in\n"
         "  -z string\n    \tSpecify the analyzer to use for query (default \"standard\")\n";
}

// Built once from kBin and used by every test that runs through RunCli;
// UsageHeadIsTheNameAsInvoked builds its own from a different name.
const std::string kUsage = Usage(kBin);

// A start time well ahead (Unix seconds): taken, and never reached by a test.
const std::string kFuture = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count() +
                                           3600);

// One log line: local date and time, a blank, the message.
std::string LogLine(const std::string& message) {
  // The message is spliced in as regex, not as literal text, so cases whose message holds
  // metacharacters must escape them, as "\\+01:00" and "\\(-client\\)" do below. The date is
  // digits joined by slashes, then the time with colons.
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + message + "\n";
}

// Every case must end with status 2 and print nothing on standard output. Standard error must be
// exactly the parser's message, a newline, then the full usage text. The cases cover unknown
// flags, bad flag syntax, missing arguments, values that do not parse or fit, and the -client,
// -start-at and -slo values, which are checked as soon as parsing is done.
TEST(Cli, OptionErrorsPrintMessageAndUsage) {
  // Keeps each case's arguments next to the exact message expected before the usage text.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      {{"-x", "1"}, "flag provided but not defined: -x"},
      {{"-a", "127.0.0.1:1", "--Q=x"}, "flag provided but not defined: -Q"},
      {{"---a", "x"}, "bad flag syntax: ---a"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, "flag needs an argument: -h"},
      {{"-a", "127.0.0.1:1", "-t"}, "flag needs an argument: -t"},
      {{"-c", "abc"}, "invalid value \"abc\" for flag -c: parse error"},
      {{"-n", "-1"}, "invalid value \"-1\" for flag -n: parse error"},
      {{"-d", "1_"}, "invalid value \"1_\" for flag -d: parse error"},
      {{"-s", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -s: value out of range"},
      {{"-c=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -c: value out of range"},
      // A plan's options, read once parsing is done, before any other check.
      {{"-client", "3/3"},
       "invalid value \"3/3\" for flag -client: the client's number I counts from 0 and must be "
       "below N"},
      {{"-client=a/4"}, "invalid value \"a/4\" for flag -client: want I/N, two whole numbers"},
      {{"-a", "127.0.0.1:1", "-client", "1/0"},
       "invalid value \"1/0\" for flag -client: a plan has at least one client (N >= 1)"},
      {{"-client", "1"}, "invalid value \"1\" for flag -client: want I/N, two whole numbers"},
      {{"-start-at", "2026-12-15 09:00:00"},
       "invalid value \"2026-12-15 09:00:00\" for flag -start-at: want RFC 3339 with a zone "
       "(2026-12-15T09:00:00Z) or Unix seconds"},
      {{"-start-at", "2026-02-30T09:00:00Z"},
       "invalid value \"2026-02-30T09:00:00Z\" for flag -start-at: a date and time that exist"},
      // A latency goal that is none, refused before anything else is checked,
      // with the value quoted as the parser quotes it.
      {{"-slo", "p98=20ms"},
       "invalid value \"p98=20ms\" for flag -slo: percentile \"p98\" is not one of p50, p75, "
       "p90, p95, p99, p99.9, p99.99"},
      {{"-a", "127.0.0.1:1", "-t", "search", "-q", "x", "-slo=p99=20"},
       "invalid value \"p99=20\" for flag -slo: invalid duration \"20\": missing unit after 20"},
      {{"-slo", "p99=0ms", "-t", "write"},
       "invalid value \"p99=0ms\" for flag -slo: the bound must be above zero"},
      {{"-slo", "99\n=1ms"},
       "invalid value \"99\\n=1ms\" for flag -slo: want pN=DURATION, as p99=20ms"},
  };
  // Each case runs as its own process, so one case's flags never carry over into the next.
  for (const auto& c : kCases) {
    // Names the expected message, so a failing expectation shows which case it came from.
    SCOPED_TRACE(c.message);
    const auto run = RunCli(c.args);
    // Status 2 separates flag errors from refused settings, which end with 1 in
    // RefusedSettingsEndWithOne.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    // Compared whole, so any extra log line or prefix before the message fails the case.
    EXPECT_EQ(run.err, c.message + "\n" + kUsage);
  }
}

// A request for help ends with status 0, writes the usage text to standard error only and leaves
// standard output empty, whatever else is on the command line.
TEST(Cli, UsageOnRequestEndsWithZero) {
  // Gives the cases a real address, so that afterwards the test can show the help request ended
  // the run before any connection, even with otherwise complete options.
  const fixture::Listener server(/*nonBlocking=*/true);
  ASSERT_GE(server.Fd(), 0) << server.Error();
  const std::string a = server.Addr();
  // Some of these only ask for help by the value they carry: "-h" takes a string argument, and
  // "--help=no" still counts as a request for help.
  const std::vector<std::string> kCases[] = {
      {"-help"},
      {"--help"},
      {"--help=no"},
      {"-a", a, "-help", "-x"},  // help wins over what follows it
      {"-h", "x"},
      {"-h="},
      {"-h", "Help"},
      // Complete options, but -h asks for the usage text first.
      {"-a", a, "-e", "redisearch", "-t", "search", "-q", "x", "-c", "2", "-h", "x"},
  };
  // Every case must print the same usage text, headed by kBin.
  for (const auto& args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto run = RunCli(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kUsage);
  }
  // Asked once after all cases. Any one of them connecting would leave a connection pending and
  // make this true.
  EXPECT_FALSE(Connected(server));
}

// The usage head names the program exactly as it was invoked.
TEST(Cli, UsageHeadIsTheNameAsInvoked) {
  // The name given holds a blank and quotes, and the expected usage is built from it rather than
  // from kBin. So the head follows the argv[0] passed, printed without added quoting, not the
  // file's path.
  const auto r = fixture::RunProgramAs(kBin, {"sb \"x\"", "-help"}, std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, Usage("sb \"x\""));
}

// Settings refused after parsing end with status 1 and one log line on standard error, with no
// usage text and no connection. The address, engine, rate limits, exclusive options, plan rules,
// start time, and -slo and -probe ranges are all checked before connecting.
TEST(Cli, RefusedSettingsEndWithOne) {
  // Its address makes -a valid, so a case can reach the later checks; the check at the end shows
  // that none of them connected.
  const fixture::Listener server(/*nonBlocking=*/true);
  ASSERT_GE(server.Fd(), 0) << server.Error();
  const std::string a = server.Addr();
  // log is a regex fragment that LogLine wraps with the time stamp.
  const struct {
    std::vector<std::string> args;
    std::string log;
  } kCases[] = {
      {{}, "Network address not set"},
      {{"-a="}, "Network address not set"},
      {{"-e", "redisearch", "-t", "search", "-q", "x"}, "Network address not set"},
      {{"-a", a, "-a", ""}, "Network address not set"},  // the last value wins
      {{"-a", a}, "Unknown engine type"},
      {{"-a", a, "-e", "RediSearch"}, "Unknown engine type"},
      {{"-a", a, "-e", "vesksearch "}, "Unknown engine type"},
      {{"--a=" + a, "-e", "redisearch", "-e", "Vesksearch"}, "Unknown engine type"},
      {{"-a", a, "-h", "help", "-e", "x", "-t", "search"}, "Unknown engine type"},
      // Parsing stops at the first word, so -e stays empty. (A dash among
      // the words after it is refused: see start_faults_test.)
      {{"-a", a, "write", "e", "redisearch"}, "Unknown engine type"},
      {{"-a", a, "--", "-e", "redisearch"}, "Unknown engine type"},
      {{"-a", a, "-", "-e", "redisearch"}, "Unknown engine type"},
      // The measurement options are checked before any connection.
      {{"-a", a, "-e", "redisearch", "-t", "search", "-q", "x", "-rate", "10000001"},
       "-rate above 10000000 operations per second"},
      {{"-a", a, "-e", "vesksearch", "-t", "write", "-write-rate", "0x1000000"},
       "-write-rate above 10000000 operations per second"},
      {{"-a", a, "-e", "redisearch", "-t", "search", "-q", "x", "-queries", "/nonexistent"},
       "-q and -queries are mutually exclusive"},
      {{"-a", a, "-e", "redisearch", "-t", "readwrite", "-q", "x", "-warmup", "1"},
       "-warmup applies to search runs"},
      {{"-a", a, "-e", "redisearch", "-t", "write", "-warmup", "2"},
       "-warmup applies to search runs"},
      // A plan of several clients.
      {{"-a", a, "-e", "redisearch", "-t", "write", "-client", "1/4"},
       "-client in a write run needs -start-at: no client may write before client 0 has "
       "re-created the index"},
      {{"-a", a, "-e", "vesksearch", "-t", "readwrite", "-q", "x", "-client", "0/2"},
       "-client in a read-write run needs -start-at: no client may write before client 0 has "
       "re-created the index"},
      {{"-a", a, "-e", "redisearch", "-t", "search", "-q", "x", "-client", "0/4", "-rate", "3"},
       "-rate 3 is less than one search a second for each of 4 clients"},
      {{"-a", a, "-e", "redisearch", "-t", "write", "-client", "0/2", "-start-at", kFuture,
        "-write-rate", "1"},
       "-write-rate 1 is less than one write a second for each of 2 clients"},
      {{"-a", a, "-e", "redisearch", "-t", "search", "-q", "x", "-start-at",
        "2026-01-01T00:00:00+01:00"},
       "start time 2026-01-01T00:00:00\\+01:00 has passed"},
      {{"-a", a, "-e", "redisearch", "-t", "search", "-q", "x", "-client", "2/3", "-start-at",
        "1700000000"},
       "start time 1700000000 has passed"},
      // A capacity search is a search run's; -rate is its start, -warmup and
      // -probe its probes'.
      {{"-a", a, "-e", "redisearch", "-t", "write", "-f", "x", "-slo", "p99=20ms"},
       "-slo applies to search runs"},
      {{"-a", a, "-e", "vesksearch", "-t", "readwrite", "-q", "x", "-slo", "p99.9=1.5ms", "-warmup",
        "0"},
       "-slo applies to search runs"},
      {{"-a", a, "-e", "redisearch", "-slo", "p50=500us"}, "-slo applies to search runs"},
      {{"-a", a, "-e", "redisearch", "-t", "search", "-q", "x", "-slo", "p99=20ms", "-probe", "0"},
       "-probe must be 1 to 1000000000 seconds"},
      {{"-a", a, "-e", "redisearch", "-t", "search", "-q", "x", "-slo", "p99=5ms", "-rate", "100",
        "-probe", "1000000001"},
       "-probe must be 1 to 1000000000 seconds"},
      {{"-a", a, "-e", "redisearch", "-t", "search", "-q", "x", "-queries", "/nonexistent", "-slo",
        "p99=5ms"},
       "-q and -queries are mutually exclusive"},
      {{"-a", a, "-e", "redisearch", "-t", "search", "-q", "x", "-client", "0/2", "-slo",
        "p99=5ms"},
       "-slo does not apply to a plan of several clients \\(-client\\): each client would search "
       "for a capacity of its own"},
  };
  // Each case runs in a fresh process, with its arguments printed in the trace when an expectation
  // fails.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto run = RunCli(c.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    // regex_match needs the whole of standard error to match, so exactly one stamped line holding
    // this message may appear.
    EXPECT_TRUE(std::regex_match(run.err, std::regex(LogLine(c.log)))) << run.err;
  }
  // None of the refused runs may have opened a connection to the listener, though many were given
  // its valid address.
  EXPECT_FALSE(Connected(server));
}

}  // namespace

}  // namespace searchbench
