// End to end: write runs over bad, odd and very large input files. A file
// that cannot be read, or a dump that is not XML, is fatal before any request
// reaches the server; everything else loads, and the write run sends what
// was loaded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture/result_table.h"
#include "fixture/run_program.h"
#include "fixture/scripted_server.h"
#include "fixture/temp_dir.h"

namespace searchbench {

namespace {

using namespace std::chrono_literals;
using fixture::Answer;
using fixture::Request;

const std::string kBin = SEARCHBENCH_BIN;

// Markup-free text (kLargeBytes) and a single text chunk (kChunkBytes) large
// enough for many buffer refills and one very long text, small enough for
// the suite: the text outside any article streams through in a few MiB, the
// abstract is held about twice (its text and its JSON), and touching that
// memory is most of the time it takes. bench/big_inputs.sh runs
// the same paths at 1 GiB and 256 MiB. The big JSON file has the size the
// program is meant to handle.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kLargeBytes = std::size_t{16} << 20;
constexpr std::size_t kChunkBytes = std::size_t{8} << 20;
#else
constexpr std::size_t kLargeBytes = std::size_t{64} << 20;
constexpr std::size_t kChunkBytes = std::size_t{32} << 20;
#endif
constexpr std::size_t kBigJsonBytes = 200'000'000;

using fixture::TempDir;

// 64-bit FNV-1a of bytes, continued from h.
std::uint64_t Digest(std::string_view bytes, std::uint64_t h = 0xcbf29ce484222325ULL) {
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// A document body the server was sent: small ones whole, large ones by
// size and digest only, so that the test process stays small.
struct Body {
  std::size_t size = 0;
  std::uint64_t digest = 0;
  std::string text;  // empty when size > kWholeBody
  static constexpr std::size_t kWholeBody = 1 << 20;
  static Body Of(std::string_view bytes) {
    return {bytes.size(), Digest(bytes),
            bytes.size() <= kWholeBody ? std::string(bytes) : std::string()};
  }
  bool operator==(const Body& o) const { return size == o.size && digest == o.digest; }
};

// Answers like an engine and keeps the bodies of the documents it is sent.
class Collector {
 public:
  Answer operator()(const Request& r) {
    if (r.args[0] == "JSON.SET") {
      std::lock_guard lock(mu_);
      bodies_.push_back(Body::Of(r.args.size() == 4 ? r.args[3] : "(malformed request)"));
    }
    if (r.args[0] == "FT.CREATE" && refuseCreate_) return Answer::Reply("-ERR create refused\r\n");
    return Answer::Reply("+OK\r\n");
  }
  std::vector<Body> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  void RefuseCreate() { refuseCreate_ = true; }

 private:
  mutable std::mutex mu_;
  std::vector<Body> bodies_;
  bool refuseCreate_ = false;
};

struct WriteRun {
  fixture::ProgramResult result;
  std::vector<Body> bodies;  // what the server was sent, in order
  std::size_t requests = 0;
};

// A write run of the file named by flag (-f or -j) against a scripted server.
WriteRun RunWrite(const std::string& flag, const std::string& path, const std::string& n,
                  fixture::ProgramOptions options = {}, bool refuseCreate = false,
                  const std::string& bin = kBin) {
  Collector collector;
  if (refuseCreate) collector.RefuseCreate();
  fixture::ScriptedServer server(std::ref(collector));
  fixture::BackgroundProgram p({bin, "-a", server.Addr(), "-e", "redisearch", "-t", "write", flag,
                                path, "-n", n, "-c", "2"},
                               options);
  WriteRun run;
  EXPECT_TRUE(p.Wait(120s)) << "still running: " << p.Result().err;
  run.result = p.Result();
  run.bodies = collector.Bodies();
  run.requests = server.Requests().size();
  return run;
}

std::string StartLine(const std::string& flag, const std::string& path) {
  return std::string(flag == "-j" ? "Start to load json documents from file "
                                  : "Start to load wiki documents from file ") +
         path + " \n";
}

// A loader failure: its start line, then the error, status 2, nothing sent.
void ExpectLoadFails(const WriteRun& run, const std::string& flag, const std::string& path,
                     const std::string& error) {
  EXPECT_EQ(run.result.exitCode, 2) << run.result.err;
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(fixture::StripLogPrefixes(run.result.err), StartLine(flag, path) + error + "\n");
  EXPECT_EQ(run.requests, 0u);
}

// A load of docs documents, all written.
void ExpectLoaded(const WriteRun& run, const std::string& path, long long docs) {
  EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
  EXPECT_NE(run.result.err.find("Successfully loaded " + std::to_string(docs) +
                                " documents from file " + path + " \n"),
            std::string::npos)
      << run.result.err;
  const auto rows = fixture::ParseTables(run.result.out);
  ASSERT_EQ(rows.size(), 1u) << run.result.out;
  EXPECT_EQ(rows[0].Samples(), docs);
  EXPECT_EQ(run.bodies.size(), static_cast<std::size_t>(docs));
}

const std::string kArticle =
    "<doc><title>Wikipedia: Anarchism</title><url>https://en.wikipedia.org/wiki/Anarchism</url>"
    "<abstract>Anarchism is a political philosophy.</abstract></doc>\n";

TEST(InputFiles, UnreadableFilesAreFatal) {
  TempDir dir;
  const std::string secret = dir.Write("secret.xml", kArticle);
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  fixture::ProgramOptions asUser;
  std::string bin = kBin;
  if (::geteuid() == 0) {  // root reads anything: read as nobody instead
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "running as root with no user nobody";
    asUser = {.uid = static_cast<int>(nobody->pw_uid), .gid = static_cast<int>(nobody->pw_gid)};
    // The checkout may lie where nobody cannot go (a clone under /root or
    // under a directory of mode 0700): nobody runs a copy of the program
    // from the test's own directory, which every user may enter.
    bin = dir.Path("searchbench");
    std::filesystem::copy_file(kBin, bin);
    ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  }
  for (const std::string flag : {"-f", "-j"}) {
    SCOPED_TRACE(flag);
    const std::string missing = dir.Path("missing");
    ExpectLoadFails(RunWrite(flag, missing, "10"), flag, missing,
                    "open " + missing + ": no such file or directory");
    ExpectLoadFails(RunWrite(flag, dir.Dir(), "10"), flag, dir.Dir(),
                    "read " + dir.Dir() + ": is a directory");
    ExpectLoadFails(RunWrite(flag, secret, "10", asUser, false, bin), flag, secret,
                    "open " + secret + ": permission denied");
  }
}

TEST(InputFiles, EmptyFiles) {
  TempDir dir;
  const std::string empty = dir.Write("empty", "");
  // No article: an empty run.
  ExpectLoaded(RunWrite("-f", empty, "10"), empty, 0);
  // The big JSON loader sends the file as it is, empty too.
  const WriteRun json = RunWrite("-j", empty, "3");
  ExpectLoaded(json, empty, 3);
  for (const auto& body : json.bodies) EXPECT_EQ(body.text, "");
}

TEST(InputFiles, BinaryGarbage) {
  std::mt19937 random(7);
  std::string garbage(64 << 10, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  TempDir dir;
  const std::string path = dir.Write("garbage", garbage);
  // Not XML: fatal, nothing sent.
  const WriteRun wiki = RunWrite("-f", path, "10");
  EXPECT_EQ(wiki.result.exitCode, 2);
  EXPECT_EQ(wiki.requests, 0u);
  // "XML syntax error on line <n>: <reason>"; which fault comes first is the
  // tokenizer's business.
  const std::string err = fixture::StripLogPrefixes(wiki.result.err);
  const std::string head = StartLine("-f", path) + "XML syntax error on line ";
  ASSERT_EQ(err.rfind(head, 0), 0u) << err;
  std::size_t at = head.size();
  while (at < err.size() && std::isdigit(static_cast<unsigned char>(err[at]))) ++at;
  EXPECT_GT(at, head.size()) << err;
  EXPECT_EQ(err.compare(at, 2, ": "), 0) << err;
  EXPECT_GT(err.size(), at + 3) << err;
  EXPECT_EQ(err.find('\n', at), err.size() - 1) << err;
  // The big JSON loader does not look inside: every byte reaches the server.
  const WriteRun json = RunWrite("-j", path, "2");
  ExpectLoaded(json, path, 2);
  for (const auto& body : json.bodies) EXPECT_EQ(body.text, garbage);
}

TEST(InputFiles, TruncatedDumps) {
  const std::string head = "<feed>\n" + kArticle;
  const struct {
    std::string tail;
    std::string n;
    long long docs;  // -1: the load fails with "unexpected end of input" on line 3
  } kCases[] = {
      {"<doc><title>B</title><ur", "10", -1},
      {"<doc><title>B</title><url a=\"x", "10", -1},
      {"<doc><title>B</title></", "10", -1},
      {"<!-- a comment", "10", -1},
      {"<doc><abstract><![CDATA[ abc", "10", -1},
      // Loading stops after the first article, before the damage.
      {"<doc><title>B</title><ur", "1", 1},
      // Cut in the middle of text: the unfinished article is not queued.
      {"<doc><title>B</title><url>/wiki/B</url><abstract>Some te", "10", 1},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tail + " -n " + c.n);
    const std::string path = dir.Write("cut.xml", head + c.tail);
    const WriteRun run = RunWrite("-f", path, c.n);
    if (c.docs < 0) {
      ExpectLoadFails(run, "-f", path, "XML syntax error on line 3: unexpected end of input");
    } else {
      ExpectLoaded(run, path, c.docs);
      ASSERT_FALSE(run.bodies.empty());
      EXPECT_NE(run.bodies[0].text.find("\"id\":\"0-Anarchism\""), std::string::npos);
    }
  }
}

// Writes bytes of text (no markup) into a FIFO from a thread of its own, for
// as long as a reader holds the other end.
class FifoWriter {
 public:
  FifoWriter(std::string path, std::size_t bytes) : path_(std::move(path)) {
    ::signal(SIGPIPE, SIG_IGN);  // a reader that goes away is a write error
    ::mkfifo(path_.c_str(), 0644);
    thread_ = std::thread([this, bytes] { Run(bytes); });
  }
  ~FifoWriter() {
    stop_ = true;
    thread_.join();
  }
  std::size_t Written() const { return written_; }

 private:
  void Run(std::size_t bytes) {
    // Opening for writing waits for a reader; poll, so a reader that never
    // comes cannot hang the test.
    int fd = -1;
    while (fd < 0 && !stop_) {
      fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string block;
    while (block.size() < (1 << 20)) block += "lorem ipsum dolor sit amet, consectetur \n";
    block.resize(1 << 20);
    while (written_ < bytes && !stop_) {
      const std::size_t n = std::min(block.size(), bytes - written_);
      const ssize_t k = ::write(fd, block.data(), n);
      if (k <= 0) break;
      written_ += static_cast<std::size_t>(k);
    }
    ::close(fd);
  }

  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};

TEST(InputFiles, LargeTextWithoutMarkup) {
  // Streamed through a FIFO: no disk, and a source whose size is unknown.
  // All of it is one chunk of text outside any article: nothing to load.
  TempDir dir;
  const std::string path = dir.Path("stream");
  FifoWriter writer(path, kLargeBytes);
  const WriteRun run = RunWrite("-f", path, "10");
  ExpectLoaded(run, path, 0);
  EXPECT_EQ(writer.Written(), kLargeBytes);
}

TEST(InputFiles, HugeSingleTextChunk) {
  // One article whose abstract is one chunk of kChunkBytes.
  std::string abstract(kChunkBytes, 'x');
  for (std::size_t i = 0; i < abstract.size(); i += 64) abstract[i] = ' ';
  abstract.front() = 'A';
  abstract.back() = 'Z';
  TempDir dir;
  const std::string path =
      dir.Write("huge.xml", "<feed><doc><title>Huge</title><url>/wiki/Huge</url><abstract>" +
                                abstract + "</abstract></doc></feed>\n");
  const WriteRun run = RunWrite("-f", path, "10");
  ExpectLoaded(run, path, 1);
  ASSERT_EQ(run.bodies.size(), 1u);
  const std::string want = "{\"abstract\":\"" + abstract +
                           "\",\"abstract_len\":" + std::to_string(kChunkBytes) +
                           ",\"id\":\"0-Huge\",\"title\":\"Huge\",\"title_len\":4,"
                           "\"url\":\"/wiki/Huge\",\"url_len\":10}";
  EXPECT_TRUE(run.bodies[0] == Body::Of(want));
}

TEST(InputFiles, BigJsonFile) {
  // Written piece by piece: the test process stays small, since a child's
  // peak resident set counts the parent's at the fork.
  TempDir dir;
  const std::string path = dir.Path("big.json");
  std::uint64_t digest;
  {
    std::ofstream out(path, std::ios::binary);
    const std::string head = "{\"title\":\"big\",\"abstract\":\"";
    std::string piece;
    while (piece.size() < (1 << 20)) piece += "river delta mountain range lake valley ";
    piece.resize(1 << 20);
    out << head;
    digest = Digest(head);
    std::size_t size = head.size();
    while (size < kBigJsonBytes - 2) {
      const std::string_view p(piece.data(), std::min(piece.size(), kBigJsonBytes - 2 - size));
      out << p;
      digest = Digest(p, digest);
      size += p.size();
    }
    out << "\"}";
    digest = Digest("\"}", digest);
  }
  ASSERT_EQ(std::filesystem::file_size(path), kBigJsonBytes);
  const Body want{kBigJsonBytes, digest, ""};
  const long fileKb = static_cast<long>(kBigJsonBytes / 1024);

  // The document is the whole file, byte for byte.
  const WriteRun one = RunWrite("-j", path, "1");
  ExpectLoaded(one, path, 1);
  ASSERT_EQ(one.bodies.size(), 1u);
  EXPECT_TRUE(one.bodies[0] == want);
  // The file is held once, and sending does not copy it.
  EXPECT_LT(one.result.maxRssKb, fileKb + (64 << 10));

  // Many documents share that one copy. (The create is refused, so nothing
  // is sent after loading.)
  const WriteRun many = RunWrite("-j", path, "100000", {}, /*refuseCreate=*/true);
  EXPECT_EQ(many.result.exitCode, 2);
  EXPECT_NE(many.result.err.find("Successfully loaded 100000 documents from file " + path),
            std::string::npos)
      << many.result.err;
  EXPECT_NE(many.result.err.find("ERR create refused\n"), std::string::npos) << many.result.err;
  EXPECT_LT(many.result.maxRssKb, fileKb + (64 << 10));
}

}  // namespace

}  // namespace searchbench
