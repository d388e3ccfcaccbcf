// load_bench: how fast the Wikipedia loader reads a dump, against a libexpat
// parse and a plain read of the same file, and how much memory the loaders
// hold.
//
//   wikigen --size 256M -o /tmp/abstracts.xml
//   load_bench /tmp/abstracts.xml [rounds]
//   gzip -k /tmp/abstracts.xml; zstd -k /tmp/abstracts.xml
//   load_bench /tmp/abstracts.xml 5 /tmp/abstracts.xml.gz /tmp/abstracts.xml.zst
//
// In one run, with the file in the page cache (a first plain read puts it
// there), the best of `rounds` (default 5) of each:
//   - the Wikipedia loader: every document rendered and queued;
//   - a libexpat parse in 1 MiB blocks that only counts doc end tags;
//   - a plain read in 1 MiB blocks that counts line feeds.
// Then, each in a child process of its own so that peak resident memory is
// its alone: the loader's peak against 1.3 x the documents' Content bytes plus
// 64 bytes per document, and the big JSON loader with 1,000,000 documents over
// a 10 KB file against 200 MB.
//
// Each compressed copy of the dump named after the rounds is loaded too, the
// best of `rounds` again, against `gzip -dc` or `zstd -dc` of the same file
// to /dev/null, in MB/s of the unpacked dump; its documents must be byte for
// byte those of the plain file (a hash of every id and content).
//
// Prints the figures and one PASS or FAIL line per target; exits 1 when a
// target is missed.

#include <expat.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "best_time.h"
#include "input/bytesource.h"
#include "input/loaddocument.h"

using namespace searchbench;  // the program's library

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

std::uint64_t PlainReadLines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  std::vector<char> buf(kBlock);
  std::uint64_t lines = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
  }
  ::close(fd);
  return lines;
}

std::uint64_t ExpatDocs(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::exit(2);
  XML_Parser parser = XML_ParserCreate("UTF-8");
  std::uint64_t docs = 0;
  XML_SetUserData(parser, &docs);
  XML_SetEndElementHandler(parser, [](void* data, const XML_Char* name) {
    if (std::strcmp(name, "doc") == 0) ++*static_cast<std::uint64_t*>(data);
  });
  for (;;) {
    void* buf = XML_GetBuffer(parser, static_cast<int>(kBlock));
    ssize_t n = ::read(fd, buf, kBlock);
    if (n < 0 || XML_ParseBuffer(parser, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
      std::fprintf(stderr, "expat: %s\n", XML_ErrorString(XML_GetErrorCode(parser)));
      std::exit(2);
    }
    if (n == 0) break;
  }
  XML_ParserFree(parser);
  ::close(fd);
  return docs;
}

std::uint64_t LoaderDocs(const std::string& path) {
  auto [docs, err] = LoadWikiDocumentFromFile(path, UINT64_MAX, 0);
  if (!err.Ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::exit(2);
  }
  return docs->Count();
}

struct Memory {
  std::uint64_t peakBytes = 0;
  std::uint64_t docs = 0;
  std::uint64_t contentBytes = 0;
};

// Runs load in a child process and returns what it measured there.
Memory InChild(const std::function<Memory()>& load) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Memory m = load();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    m.peakBytes = static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
    if (::write(fds[1], &m, sizeof m) != sizeof m) std::_Exit(2);
    std::_Exit(0);
  }
  ::close(fds[1]);
  Memory m;
  if (::read(fds[0], &m, sizeof m) != sizeof m) {
    std::fprintf(stderr, "memory child failed\n");
    std::exit(2);
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return m;
}

Memory CountContent(DocumentQueue* docs) {
  Memory m;
  while (const DocumentWrapper* d = docs->Take()) {
    ++m.docs;
    m.contentBytes += d->Content.size();
  }
  return m;
}

// A hash of every document's id and content, in queue order.
std::uint64_t Fingerprint(const std::string& path, std::uint64_t* count) {
  auto [docs, err] = LoadWikiDocumentFromFile(path, UINT64_MAX, 0);
  if (!err.Ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::exit(2);
  }
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::string_view s) {
    for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    h = (h ^ 0xFF) * 1099511628211ULL;
  };
  *count = 0;
  while (const DocumentWrapper* d = docs->Take()) {
    mix(d->Id);
    mix(d->Content);
    ++*count;
  }
  return h;
}

// Runs `tool -dc path > /dev/null` and returns its elapsed and CPU time.
Time RunUnpacker(const char* tool, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp(tool, tool, "-dc", path.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s -dc %s failed\n", tool, path.c_str());
    std::exit(2);
  }
  Time t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  return t;
}

bool Check(bool ok, const char* what) {
  std::printf("%s  %s\n", ok ? "PASS" : "FAIL", what);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: load_bench DUMP.xml [rounds [DUMP.xml.gz|DUMP.xml.zst ...]]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  // Memory first, while this process is still small.
  Memory wiki = InChild([&] {
    auto [docs, err] = LoadWikiDocumentFromFile(path, UINT64_MAX, 0);
    if (!err.Ok()) std::_Exit(2);
    return CountContent(docs.get());
  });
  Memory big = InChild([] {
    std::string file = "/tmp/load_bench_big_" + std::to_string(::getpid()) + ".json";
    std::string json = "{\"payload\":\"" + std::string(10 * 1024 - 14, 'x') + "\"}";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr || std::fwrite(json.data(), 1, json.size(), f) != json.size()) std::_Exit(2);
    std::fclose(f);
    auto [docs, err] = LoadBigJsonDocumentFromFile(file, 1000000, 0);
    std::remove(file.c_str());
    if (!err.Ok()) std::_Exit(2);
    Memory m;
    m.docs = docs->Count();
    m.contentBytes = json.size();
    return m;
  });

  std::uint64_t bytes = 0;
  {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      std::perror(path.c_str());
      return 2;
    }
    bytes = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
    ::close(fd);
  }
  std::uint64_t lines = 0, expatDocs = 0, loaded = 0;
  PlainReadLines(path);  // into the page cache
  Time plain, expat, loader;
  for (int r = 0; r < rounds; ++r) {
    lines = Measure([&] { return PlainReadLines(path); }, &plain);
    expatDocs = Measure([&] { return ExpatDocs(path); }, &expat);
    loaded = Measure([&] { return LoaderDocs(path); }, &loader);
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("file          %s: %.1f MB, %llu lines, %llu doc elements\n", path.c_str(), mb,
              static_cast<unsigned long long>(lines), static_cast<unsigned long long>(expatDocs));
  std::printf("              MB/s elapsed   MB/s CPU time\n");
  auto row = [mb](const char* name, const Time& t) {
    std::printf("%-13s %8.1f (%.3f s) %8.1f (%.3f s)\n", name, mb / t.wall, t.wall, mb / t.cpu,
                t.cpu);
  };
  row("plain read", plain);
  row("expat count", expat);
  row("wiki loader", loader);
  std::printf("%llu documents queued\n", static_cast<unsigned long long>(loaded));
  std::printf(
      "loader / expat %.2fx elapsed, %.2fx CPU; loader / plain read %.3f elapsed, %.3f CPU\n",
      expat.wall / loader.wall, expat.cpu / loader.cpu, plain.wall / loader.wall,
      plain.cpu / loader.cpu);

  const double wikiLimit =
      1.3 * static_cast<double>(wiki.contentBytes) + 64.0 * static_cast<double>(wiki.docs);
  std::printf("wiki memory   peak RSS %.1f MB; Content %.1f MB in %llu documents; limit %.1f MB\n",
              static_cast<double>(wiki.peakBytes) / 1e6,
              static_cast<double>(wiki.contentBytes) / 1e6,
              static_cast<unsigned long long>(wiki.docs), wikiLimit / 1e6);
  std::printf("big JSON      peak RSS %.1f MB for %llu documents of %llu bytes each\n",
              static_cast<double>(big.peakBytes) / 1e6, static_cast<unsigned long long>(big.docs),
              static_cast<unsigned long long>(big.contentBytes));

  bool ok = true;
  // Speed is judged on CPU time, which other work on a shared machine
  // disturbs far less than elapsed time; both are printed above.
  ok &= Check(expat.cpu >= 5 * loader.cpu, "loader at least 5x the expat count (CPU time)");
  ok &= Check(loader.cpu <= 3 * plain.cpu, "loader at least a third of the plain read (CPU time)");
  ok &= Check(static_cast<double>(wiki.peakBytes) <= wikiLimit,
              "wiki loader peak RSS within 1.3 x Content + 64 B per document");
  ok &= Check(big.docs == 1000000 && big.peakBytes < 200u * 1000 * 1000,
              "big JSON loader, 1,000,000 x 10 KB, under 200 MB");
  ok &= Check(loaded == wiki.docs, "same document count in both loader runs");

  if (argc > 3) {
    std::uint64_t plainCount = 0;
    const std::uint64_t plainHash = Fingerprint(path, &plainCount);
    for (int i = 3; i < argc; ++i) {
      const std::string packed = argv[i];
      auto [src, err] = OpenByteSource(packed);
      if (!err.Ok()) {
        std::fprintf(stderr, "%s\n", err.Text().c_str());
        return 2;
      }
      const InputFormat format = src->Format();
      src.reset();
      if (format == InputFormat::kPlain) {
        std::fprintf(stderr, "%s is not compressed\n", packed.c_str());
        return 2;
      }
      const bool gzip = format == InputFormat::kGzip;
      const char* tool = gzip ? "gzip" : "zstd";
      PlainReadLines(packed);  // into the page cache
      Time unpack, load;
      for (int r = 0; r < rounds; ++r) {
        const Time t = RunUnpacker(tool, packed);
        unpack.wall = std::min(unpack.wall, t.wall);
        unpack.cpu = std::min(unpack.cpu, t.cpu);
        Measure([&] { return LoaderDocs(packed); }, &load);
      }
      std::uint64_t count = 0;
      const bool same = Fingerprint(packed, &count) == plainHash && count == plainCount;
      std::printf("%s (%s): unpacked MB/s elapsed (CPU)\n", packed.c_str(), tool);
      std::printf("  %s -dc >/dev/null %8.1f (%.1f)\n", tool, mb / unpack.wall, mb / unpack.cpu);
      std::printf("  wiki loader       %8.1f (%.1f)   %.2fx %s -dc elapsed\n", mb / load.wall,
                  mb / load.cpu, unpack.wall / load.wall, tool);
      ok &= Check(same, "same documents, byte for byte, as the plain dump");
      ok &= Check(unpack.wall >= (gzip ? 3 : 1) * load.wall,
                  gzip ? "gzip dump loads at least 3x as fast as gzip -dc (elapsed)"
                       : "zstd dump loads at least as fast as zstd -dc (elapsed)");
    }
  }
  return ok ? 0 : 1;
}
