// searchbench-server: a small in-memory search server that speaks the Redis
// protocol with the RediSearch/RedisJSON ("FT.", "JSON.") and Vesk ("VKS.")
// commands the benchmark sends.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "eventloop.h"

namespace {

// Printed to stdout on --help, and to stderr after a bad command line.
const char kUsage[] =
    "usage: searchbench-server [--port N] [--bind ADDR] [--requirepass PASSWORD] [--search-delay DURATION]\n"
    "  --port N                TCP port to listen on (default 6379; 0 picks a free one)\n"
    "  --bind ADDR             address to listen on (default 127.0.0.1)\n"
    "  --requirepass PASSWORD  clients must AUTH with PASSWORD first\n"
    "  --search-delay DURATION hold the server for DURATION (such as 500us, 2ms, 1s; at most 10s) on\n"
    "                          every FT.SEARCH and VKS.SEARCH, so that it serves at most 1/DURATION\n"
    "                          searches a second\n"
    "  --help                  show this text\n"
    "Commands: AUTH PING ECHO QUIT DEL DBSIZE FLUSHALL JSON.SET JSON.GET\n"
    "          FT.CREATE FT.DROPINDEX FT.SEARCH VKS.CREATEINDEX VKS.ADDDOC VKS.SEARCH\n"
    "SIGINT or SIGTERM stops the server.\n";

// The upper bound parseDuration accepts for --search-delay.
constexpr std::chrono::seconds kMaxSearchDelay{10};

// Set only after Listen succeeds. Until then a signal finds it null and onSignal does nothing.
searchserver::Server* gServer = nullptr;

void onSignal(int) {
  if (gServer != nullptr) gServer->Stop();
}

// The whole string must be a number from 0 to 65535. errno is cleared first so that a stale value
// cannot fail the check. strtol skips leading blanks and takes a sign, so "+80" passes.
bool parsePort(const char* s, int* port) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || errno != 0 || v < 0 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

// "500us", "500µs", "1.5ms", "2s", "250ns": a decimal number and a unit, at
// most kMaxSearchDelay.
bool parseDuration(std::string_view s, std::chrono::nanoseconds* d) {
  // Multipliers to nanoseconds. The micro sign form of "us" is its UTF-8 spelling.
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"\u00b5s", 1e3}, {"ms", 1e6}, {"s", 1e9}};
  std::size_t digits = 0;
  while (digits < s.size() && ((s[digits] >= '0' && s[digits] <= '9') || s[digits] == '.')) ++digits;
  const std::string_view number = s.substr(0, digits), unit = s.substr(digits);
  // Accepts "1.5" but refuses an empty number, ".5", "1.", "1.2.3" and more than 20 characters.
  if (number.empty() || number.size() > 20 || number.front() == '.' || number.back() == '.' ||
      std::count(number.begin(), number.end(), '.') > 1) {
    return false;
  }
  for (const auto& [name, ns] : kUnits) {
    // The unit must match exactly, so "2MS" and "2 ms" fail.
    if (unit != name) continue;
    const double v = std::strtod(std::string(number).c_str(), nullptr) * ns;
    // The check is made in double nanoseconds, against 10s = 1e10.
    if (v > std::chrono::duration<double, std::nano>(kMaxSearchDelay).count()) return false;
    *d = std::chrono::nanoseconds(static_cast<std::int64_t>(v + 0.5));
    return true;
  }
  return false;
}

// Fills options from argv; false on a bad command line.
bool parseArgs(int argc, char** argv, searchserver::ServerOptions* options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // --help exits at once, even after other options.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    std::string value;
    // "--opt=value" is split at the first '='. Otherwise the next argument is the value, so a lone
    // last argument, even an unknown one, is reported as needing a value.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "searchbench-server: %s needs a value\n", argv[i]);
      return false;
    }
    if (arg == "--port") {
      if (!parsePort(value.c_str(), &options->port)) {
        std::fprintf(stderr, "searchbench-server: bad port '%s'\n", value.c_str());
        return false;
      }
    } else if (arg == "--bind") {
      options->bind = value;
    } else if (arg == "--requirepass") {
      options->requirepass = value;
    } else if (arg == "--search-delay") {
      if (!parseDuration(value, &options->searchDelay)) {
        std::fprintf(stderr, "searchbench-server: bad search delay '%s' (a duration such as 500us, 2ms or 1s, at most 10s)\n",
                     value.c_str());
        return false;
      }
    } else {
      std::fprintf(stderr, "searchbench-server: unknown option '%.*s'\n", static_cast<int>(arg.size()),
                   arg.data());
      return false;
    }
  }
  return true;
}

// Many hundreds of clients need more descriptors than the usual soft limit.
void raiseFileLimit() {
  rlimit rl{};
  // Raises the soft limit up to the hard limit. A failure leaves the limit as it was and is not
  // reported.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  searchserver::ServerOptions options;
  // Exit code 2 for a bad command line, 1 when listening fails, and 0 after Run returns.
  if (!parseArgs(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  raiseFileLimit();
  searchserver::Server server(options);
  std::string err;
  if (!server.Listen(&err)) {
    std::fprintf(stderr, "searchbench-server: %s\n", err.c_str());
    return 1;
  }
  // gServer is set before the handlers are installed, so a handled signal always finds the server.
  gServer = &server;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Ignoring SIGPIPE makes writes to a closed socket return an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  std::string held;
  // Picks the largest unit that divides the delay exactly. Example: 1500000 ns is not a whole
  // number of ms, so it is shown as "1500us"; 2000000 ns is shown as "2ms".
  if (const long long ns = options.searchDelay.count(); ns > 0) {
    const auto in = [ns](long long unit, const char* name) { return std::to_string(ns / unit) + name; };
    held = " (every search held " +
           (ns % 1000000000 == 0 ? in(1000000000, "s")
            : ns % 1000000 == 0  ? in(1000000, "ms")
            : ns % 1000 == 0     ? in(1000, "us")
                                 : in(1, "ns")) +
           ")";
  }
  // Port() is the port actually bound, which is how a caller learns the free port picked for
  // --port 0.
  std::fprintf(stderr, "searchbench-server: ready on %s port %d%s\n", options.bind.c_str(), server.Port(),
               held.c_str());
  // Flushed so that a process reading stderr sees the ready line before Run starts serving.
  std::fflush(stderr);
  server.Run();
  std::fprintf(stderr, "searchbench-server: stopped\n");
  return 0;
}
