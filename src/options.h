// options.h: the program's option table and the checks of its settings.
//
// Settings holds every option's value; RegisterOptions binds each option of
// the table to its field, with its name, default and help text, so that the
// program and anything else that must parse the same command line (the
// parser's fuzz target) share one table. CheckSettings holds every refusal
// of settings that do not fit, in the order the program makes them.
//
//   Settings s;
//   flags::FlagSet fs(argv[0]);
//   ParseOptions(fs, s, {argv + 1, argv + argc});      // exits on a parse error
//   if (auto no = CheckSettings(s, CheckPoint::kStart)) ...  // log no->text, exit
//
// Single-threaded: meant for the main thread at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/share.h"
#include "flags/flags.h"

namespace searchbench {

// The option values; fixed once parsing is done.
struct Settings {
  std::string addr;
  std::string password;
  std::string engine;
  std::int64_t concurrency = 0;
  std::int64_t overwrite = 0;
  std::string query;
  std::string wikiFileName;
  std::string action;
  std::uint64_t maxCount = 0;
  std::uint64_t testTime = 0;
  std::string analyzer;
  std::string bigJsonFile;
  std::uint64_t compressThreshold = 0;
  std::string help;
  // Measurement options.
  std::uint64_t rate = 0;       // -rate: searches per second, 0: closed loop
  std::uint64_t writeRate = 0;  // -write-rate: writes per second, 0: closed loop
  std::string queriesFile;      // -queries: one query a line
  std::uint64_t warmup = 0;     // -warmup: seconds of unrecorded searches
  std::string resultsFile;      // -results: where the results document goes
  std::string slo;              // -slo pN=DURATION: a capacity search (run/capacity.h)
  std::uint64_t probe = 0;      // -probe: seconds each probe of it is measured
  // Connection security: an ACL user, and TLS with its files and checks.
  std::string user;
  bool tls = false;
  std::string cacert;
  std::string cert;
  std::string key;
  std::string sni;
  bool insecure = false;
  // A plan of several clients: this client's share of it and when every
  // client releases its workers, as given, and as ParseOptions reads them.
  std::string client;                     // -client I/N
  std::string startAt;                    // -start-at TIME
  Share share;                            // of -client; the whole plan without it
  std::optional<std::int64_t> startAtNs;  // of -start-at, ns since the Unix epoch

  bool operator==(const Settings&) const = default;
};

// Registers every option of the table on fs, bound to the fields of s, and
// sets each field to its default. s must outlive fs.
void RegisterOptions(flags::FlagSet& fs, Settings& s);

// The environment variable that gives the password when -p is not given:
// unlike an argument, it is not shown to every user in the process list.
inline constexpr const char* kPasswordVariable = "SEARCHBENCH_PASSWORD";

// After parsing: when -p was not on the command line and password (the
// value of kPasswordVariable, or null when it is not set) is, it becomes
// the password.
void PasswordFromEnvironment(const flags::FlagSet& fs, const char* password, Settings& s);

// Registers the options on fs, parses args (the arguments after the program
// name) into s and takes the password from the environment when -p is not
// given. A parse error ends the process with the parser's message, the usage
// text and status 2, and so does an option after the first word that is not
// one (most likely cut off by an unquoted query: -q river delta -n 10). A -h
// value other than "help" prints the usage text and ends with status 0.
void ParseOptions(flags::FlagSet& fs, Settings& s, const std::vector<std::string>& args);

// A setting the program refuses: the line to log, whether the usage text
// follows it, and the exit status. undated: written as the option parser
// writes an invalid value, without the log line's date.
struct Refusal {
  std::string text;
  int status = 1;
  bool usage = false;
  bool undated = false;
};

// When settings are checked: those that need nothing but the command line at
// start, before any connection; those about the inputs once the server is
// connected (so an unreachable server is reported before a missing input).
enum class CheckPoint { kStart, kConnected };

// Reads -client and -start-at into s.share and s.startAtNs; a value that is
// none refuses, with the message line the parser gives for a bad value
// ("invalid value \"3/3\" for flag -client: ..."). ParseOptions calls it.
std::optional<std::string> ReadPlanOptions(Settings& s);

// The first refusal of s at that point, or none. At the start: an -slo
// value that is no goal (status 2 and the usage text, as the option parser
// refuses an invalid value), no address, a port that is no port (status
// 2), TLS options that do not fit together, an unknown engine or benchmark,
// rates above kMaxRate, -q with -queries, -warmup or -slo outside a search
// run, -slo with -client, a -probe of 0 or too long to count in
// nanoseconds, -client in a run with writes without -start-at, a shared
// rate below one a second for each client, a results file that cannot be
// written, and last a start time more than a second past. Once connected:
// no query for a run with searches (with the usage text), no input file for
// a run with writes, a read-write run too long to count.
std::optional<Refusal> CheckSettings(const Settings& s, CheckPoint at);

// With -slo, the seconds of warm-up before each probe unless -warmup is
// given.
inline constexpr std::uint64_t kCapacityWarmup = 2;

// The longest -probe: a confirmation, three probes long, still counts in
// nanoseconds.
inline constexpr std::uint64_t kMaxProbe = 1'000'000'000;

// True when any measurement option is given; without them every line the
// program writes stays as it always was.
bool Measuring(const Settings& s);

}  // namespace searchbench
