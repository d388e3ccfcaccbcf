/*
 * Defines the command-line option table, turns the parsed values into settings, and checks those
 * settings. ParseOptions registers the table, parses, fills the password from the environment and
 * the capacity warm-up default, then ends the process on a flag left after a non-flag word, on a
 * -h other than its default, or on a bad -client or -start-at. CheckSettings splits the refusals
 * into those made at start from the command line alone and those made once connected, and returns
 * the first that applies.
 */
#include "options.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "base/files.h"
#include "base/walltime.h"
#include "resp/resp.h"
#include "run/capacity.h"
#include "run/pacing.h"

namespace searchbench {

void RegisterOptions(flags::FlagSet& fs, Settings& s) {
  fs.String(&s.addr, "a", "", "The address(ip:port) of redis to connect");
  fs.String(&s.password, "p", "", "The password of redis to connect");
  fs.String(&s.engine, "e", "", "The engine backend to run [vesksearch/redisearch]");
  fs.Int64(&s.concurrency, "c", 30, "Benchmark concurrency");
  fs.Int64(&s.overwrite, "o", 0,
           "Overwrite the doc (We will write the document with the same document id)");
  fs.String(&s.query, "q", "", "Search query string to benchmark");
  fs.String(&s.wikiFileName, "f", "", "Input file to ingest data from (wikipedia abstracts)");
  fs.String(&s.action, "t", "", "Specify the type of benchmark [write/search/readwrite]");
  fs.Uint64(&s.maxCount, "n", 100000, "Specify the number of docs to benchmark");
  fs.Uint64(&s.testTime, "d", 30, "Specify the number of seconds for the benchmark");
  fs.String(&s.analyzer, "z", "standard", "Specify the analyzer to use for query");
  fs.String(&s.bigJsonFile, "j", "", "Specify the big json file to write ");
  fs.Uint64(&s.compressThreshold, "s", 10000000000ULL,
            "Specify the compress threshold for vesksearch");
  // -h defaults to the word help; any other value, such as -h x, asks for the usage text.
  fs.String(&s.help, "h", "help", "Print usage");
  fs.Uint64(&s.rate, "rate", 0,
            "Target rate of searches in operations per second over all search workers; 0 sends "
            "each search when the worker's last reply is in");
  fs.Uint64(&s.writeRate, "write-rate", 0,
            "Target rate of writes in operations per second over all write workers; 0 sends each "
            "write when the worker's last reply is in");
  fs.String(&s.queriesFile, "queries", "",
            "File of search queries, one a line, sent in turn (instead of -q)");
  fs.Uint64(&s.warmup, "warmup", 0,
            "Seconds of searches before a search run is measured, with the same workers; not "
            "recorded");
  fs.String(&s.user, "user", "",
            "The ACL user to authenticate as, with the password (AUTH user password)");
  fs.Bool(&s.tls, "tls", false, "Connect with TLS, checking the server's certificate");
  fs.String(&s.cacert, "cacert", "",
            "CA certificate file (PEM) to check the server with, instead of the system's");
  fs.String(&s.cert, "cert", "", "Client certificate file (PEM) to present; needs -key");
  fs.String(&s.key, "key", "", "Private key file (PEM) of the client certificate");
  fs.String(&s.sni, "sni", "",
            "Server name to send and to check the certificate against, instead of the host of -a");
  fs.Bool(&s.insecure, "insecure", false,
          "Do not check the server's certificate or name (TLS without authenticating the server)");
  fs.String(&s.resultsFile, "results", "",
            "File to write the run's results to, as one JSON document (for searchbench-report)");
  fs.String(&s.slo, "slo", "",
            "Latency goal of a capacity search, as p99=20ms: the search run finds the highest "
            "search rate whose response-time percentile stays within it (-rate: where to start)");
  fs.Uint64(&s.probe, "probe", 10,
            "Seconds each probe of a capacity search (-slo) is measured; each follows -warmup "
            "seconds of warm-up, 2 unless given");
  fs.String(&s.client, "client", "",
            "This client's share I/N (0 <= I < N) of a plan that N clients run with the same "
            "options: -n, -rate and -write-rate are totals, documents and query lines shared");
  fs.String(&s.startAt, "start-at", "",
            "Release the workers at this wall-clock time, once connected and prepared: RFC 3339 "
            "with a zone (2026-12-15T09:00:00Z) or Unix seconds");
}

// A bad -client returns at once, so -start-at is then not read and s.startAtNs keeps its old
// value.
std::optional<std::string> ReadPlanOptions(Settings& s) {
  // Words the message as the option parser words an invalid value: the value quoted by
  // flags::Quote, then the parse error's text.
  auto bad = [](const char* flag, const std::string& value, const Status& why) {
    return "invalid value " + flags::Quote(value) + " for flag -" + flag + ": " + why.Text();
  };
  if (!s.client.empty()) {
    auto [share, err] = ParseShare(s.client);
    if (!err.Ok()) return bad("client", s.client, err);
    s.share = share;
  }
  if (!s.startAt.empty()) {
    auto [ns, err] = ParseWallTime(s.startAt);
    if (!err.Ok()) return bad("start-at", s.startAt, err);
    s.startAtNs = ns;
  }
  return std::nullopt;
}

void PasswordFromEnvironment(const flags::FlagSet& fs, const char* password, Settings& s) {
  // Presence decides: an explicit -p wins even when its value is empty, and a null password
  // (variable unset) leaves s.password alone.
  if (password != nullptr && !fs.Given("p")) s.password = password;
}

void ParseOptions(flags::FlagSet& fs, Settings& s, const std::vector<std::string>& args) {
  RegisterOptions(fs, s);
  fs.ParseOrExit(args);
  // Parsing stopped at the first word that is no flag; any later word starting with '-' is taken
  // for a flag cut off by an unquoted query. For -q river delta -n 10, rest[0] is delta and the
  // message names delta and -n.
  if (fs.StoppedAtWord()) {
    const std::vector<std::string>& rest = fs.Args();
    for (const std::string& arg : rest) {
      // Empty words and words without a leading dash are query text, not flags.
      if (arg.empty() || arg[0] != '-') continue;
      WriteAll(STDERR_FILENO, "flag provided after non-flag argument " + flags::Quote(rest[0]) +
                                  ": " + arg + " (quote a query of several words)\n" + fs.Usage());
      // Status 2, as for the parser's own errors; _Exit skips static destructors and atexit
      // handlers.
      std::_Exit(2);
    }
  }
  PasswordFromEnvironment(fs, std::getenv(kPasswordVariable), s);
  // Given checks presence, so an explicit -warmup 0 with -slo stays 0.
  if (!s.slo.empty() && !fs.Given("warmup")) s.warmup = kCapacityWarmup;
  if (s.help != "help") {
    WriteAll(STDERR_FILENO, fs.Usage());
    std::_Exit(0);
  }
  // Read after the -h check, so -h prints the usage text even when -client or -start-at is bad.
  if (auto bad = ReadPlanOptions(s)) {
    WriteAll(STDERR_FILENO, *bad + "\n" + fs.Usage());
    std::_Exit(2);
  }
}

// Any one of the five counts; -results, -client or TLS options alone do not.
bool Measuring(const Settings& s) {
  return s.rate != 0 || s.writeRate != 0 || !s.queriesFile.empty() || s.warmup != 0 ||
         !s.slo.empty();
}

namespace {

// The longest read-write run whose length in nanoseconds, and whose document
// count (20,000 a second), still fit 64 bits.
constexpr std::uint64_t kMaxTestTime =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000000ULL;

// TLS options that do not fit together: a TLS file, name or -insecure
// without -tls, or -cert without -key and the other way round.
std::optional<Refusal> checkTls(const Settings& s) {
  // Without -tls, the first TLS-only option in table order (-cacert, -cert, -key, -sni, -insecure)
  // is refused.
  if (!s.tls) {
    const struct {
      bool given;
      const char* name;
    } kTlsOnly[] = {{!s.cacert.empty(), "-cacert"},
                    {!s.cert.empty(), "-cert"},
                    {!s.key.empty(), "-key"},
                    {!s.sni.empty(), "-sni"},
                    {s.insecure, "-insecure"}};
    for (const auto& o : kTlsOnly)
      if (o.given) return Refusal{std::string(o.name) + " is a TLS option: it needs -tls"};
  }
  // These pair checks matter only with -tls: without it the loop above has already refused either
  // file.
  if (!s.cert.empty() && s.key.empty())
    return Refusal{"-cert needs -key, the client certificate's key"};
  if (!s.key.empty() && s.cert.empty())
    return Refusal{"-key needs -cert, the certificate of that key"};
  return std::nullopt;
}

// A start time this far past is still taken: the run starts at once.
constexpr std::int64_t kStartSlackNs = 1'000'000'000;

// A plan's settings that do not fit: a client that writes with no start
// time (it could write before client 0 has re-created the index), and a
// rate too low to give each client one operation a second (a share of 0
// would be a closed loop).
std::optional<Refusal> checkPlan(const Settings& s) {
  // A whole share, as without -client, skips every plan check.
  if (s.share.Whole()) return std::nullopt;
  const bool writes = s.action == "write" || s.action == "readwrite";
  if (writes && !s.startAtNs)
    return Refusal{"-client in a " + std::string(s.action == "write" ? "write" : "read-write") +
                   " run needs -start-at: no client may write before client 0 has re-created "
                   "the index"};
  const std::string n = std::to_string(s.share.count);
  // Rates are totals over all clients, so each client needs at least one a second: -rate 2 with
  // -client 0/3 is refused, while -rate 0, a closed loop, passes.
  if (s.rate != 0 && s.rate < s.share.count)
    return Refusal{"-rate " + std::to_string(s.rate) +
                   " is less than one search a second for each of " + n + " clients"};
  if (s.writeRate != 0 && s.writeRate < s.share.count)
    return Refusal{"-write-rate " + std::to_string(s.writeRate) +
                   " is less than one write a second for each of " + n + " clients"};
  if (!s.slo.empty())
    return Refusal{"-slo does not apply to a plan of several clients (-client): each client "
                   "would search for a capacity of its own"};
  return std::nullopt;
}

// An -slo value that is no goal, refused as the option parser refuses an
// invalid value: the same words, the value quoted the same way, the usage
// text after it, status 2.
std::optional<Refusal> checkSlo(const Settings& s) {
  if (s.slo.empty()) return std::nullopt;
  // Only ParseSlo's error matters here; the parsed goal is dropped.
  if (Status err = ParseSlo(s.slo).err; !err.Ok())
    return Refusal{"invalid value " + flags::Quote(s.slo) + " for flag -slo: " + err.Text(), 2,
                   true, true};
  return std::nullopt;
}

std::optional<Refusal> checkStart(const Settings& s) {
  // Checked first because it is refused as the parser refuses a bad value, ahead of every check of
  // how settings fit together.
  if (auto slo = checkSlo(s)) return slo;
  if (s.addr.empty()) return Refusal{"Network address not set"};
  // Refused with status 2, like a bad flag value, rather than the default 1.
  if (resp::InvalidPort(s.addr)) return Refusal{"invalid port in " + s.addr, 2};
  if (auto tls = checkTls(s)) return tls;
  if (s.engine != "redisearch" && s.engine != "vesksearch") return Refusal{"Unknown engine type"};
  // An empty action passes: main then keeps no results file.
  if (!s.action.empty() && s.action != "write" && s.action != "search" && s.action != "readwrite")
    return Refusal{"Unknown benchmark type"};
  if (s.rate > kMaxRate)
    return Refusal{"-rate above " + std::to_string(kMaxRate) + " operations per second"};
  if (s.writeRate > kMaxRate)
    return Refusal{"-write-rate above " + std::to_string(kMaxRate) + " operations per second"};
  if (!s.query.empty() && !s.queriesFile.empty())
    return Refusal{"-q and -queries are mutually exclusive"};
  // Both need -t search exactly; a readwrite run is refused as well.
  if (!s.slo.empty() && s.action != "search") return Refusal{"-slo applies to search runs"};
  if (s.warmup != 0 && s.action != "search") return Refusal{"-warmup applies to search runs"};
  // Plan checks follow the single-client checks, so a plain mistake is reported before a plan one.
  if (auto plan = checkPlan(s)) return plan;
  // -probe is checked only with -slo; a -probe of 0 without -slo passes.
  if (!s.slo.empty() && (s.probe == 0 || s.probe > kMaxProbe))
    return Refusal{"-probe must be 1 to " + std::to_string(kMaxProbe) + " seconds"};
  // CheckWritable's message becomes the refusal text as it is, with status 1.
  if (!s.resultsFile.empty())
    if (Status writable = CheckWritable(s.resultsFile, "results"); !writable.Ok())
      return Refusal{writable.Text()};
  // Last, as near the connection as the checks go.
  if (s.startAtNs && *s.startAtNs < WallNs() - kStartSlackNs)
    return Refusal{"start time " + s.startAt + " has passed"};
  return std::nullopt;
}

std::optional<Refusal> checkConnected(const Settings& s) {
  // A readwrite run counts as both, so it needs a query and an input file.
  const bool searches = s.action == "search" || s.action == "readwrite";
  const bool writes = s.action == "write" || s.action == "readwrite";
  // Either -q or -queries is enough; this refusal alone among the connected ones adds the usage
  // text.
  if (searches && s.query.empty() && s.queriesFile.empty())
    return Refusal{"search query not set", 1, true};
  // Either -f or -j is enough for a run with writes.
  if (writes && s.wikiFileName.empty() && s.bigJsonFile.empty())
    return Refusal{"wikiFileName not set"};
  // kMaxTestTime is int64 max divided by 1e9, 9223372036 seconds; only readwrite runs are held to
  // it.
  if (s.action == "readwrite" && s.testTime > kMaxTestTime)
    return Refusal{"testTime (-d) too large: " + std::to_string(s.testTime) +
                   " seconds; at most " + std::to_string(kMaxTestTime)};
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> CheckSettings(const Settings& s, CheckPoint at) {
  // Any point other than kStart gets the connected checks; CheckPoint has just those two values.
  return at == CheckPoint::kStart ? checkStart(s) : checkConnected(s);
}

}  // namespace searchbench
