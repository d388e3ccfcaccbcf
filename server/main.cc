// searchbench-server: a small in-memory search server that speaks the Redis
// protocol with the RediSearch/RedisJSON ("FT.", "JSON.") and Vesk ("VKS.")
// commands the benchmark sends.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "eventloop.h"

namespace {

const char kUsage[] =
    "usage: searchbench-server [--port N] [--bind ADDR] [--requirepass PASSWORD]\n"
    "  --port N                TCP port to listen on (default 6379; 0 picks a free one)\n"
    "  --bind ADDR             address to listen on (default 127.0.0.1)\n"
    "  --requirepass PASSWORD  clients must AUTH with PASSWORD first\n"
    "  --help                  show this text\n"
    "Commands: AUTH PING ECHO QUIT DEL DBSIZE FLUSHALL JSON.SET JSON.GET\n"
    "          FT.CREATE FT.DROPINDEX FT.SEARCH VKS.CREATEINDEX VKS.ADDDOC VKS.SEARCH\n"
    "SIGINT or SIGTERM stops the server.\n";

searchserver::Server* gServer = nullptr;

void onSignal(int) {
  if (gServer != nullptr) gServer->Stop();
}

bool parsePort(const char* s, int* port) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || errno != 0 || v < 0 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

// Fills options from argv; false on a bad command line.
bool parseArgs(int argc, char** argv, searchserver::ServerOptions* options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    std::string value;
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
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  searchserver::ServerOptions options;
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
  gServer = &server;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::fprintf(stderr, "searchbench-server: ready on %s port %d\n", options.bind.c_str(), server.Port());
  std::fflush(stderr);
  server.Run();
  std::fprintf(stderr, "searchbench-server: stopped\n");
  return 0;
}
