// options.h: the program's option table.
//
// Settings holds every option's value; RegisterOptions binds each option of
// the table to its field, with its name, default and help text, so that the
// program and anything else that must parse the same command line (the
// parser's fuzz target) share one table.
//
//   Settings s;
//   flags::FlagSet fs(argv[0]);
//   RegisterOptions(fs, s);
//   fs.ParseOrExit({argv + 1, argv + argc});
//
// Single-threaded: meant for the main thread at start-up.
#pragma once

#include <cstdint>
#include <string>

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
  // Connection security: an ACL user, and TLS with its files and checks.
  std::string user;
  bool tls = false;
  std::string cacert;
  std::string cert;
  std::string key;
  std::string sni;
  bool insecure = false;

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

// The start-up refusal of TLS options that do not fit together: a TLS file,
// name or -insecure without -tls, or -cert without -key and the other way
// round. Empty when they fit, else the line to log before exit status 1.
std::string CheckTlsOptions(const Settings& s);

}  // namespace searchbench
