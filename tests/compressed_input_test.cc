// End to end: gzip and zstd dumps are read directly. A write run of each
// leaves the reference server holding, byte for byte, the documents of the
// plain dump; a damaged, cut, bzip2 or xz file is fatal before any request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixture/compress.h"
#include "fixture/redis_server.h"
#include "resp/resp.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"
#include "fixture/scripted_server.h"
#include "fixture/temp_dir.h"

namespace searchbench {

namespace {

using fixture::Answer;
using fixture::Request;

const std::string kBin = SEARCHBENCH_BIN;

using fixture::TempDir;

// A dump of n articles with entities, non-ASCII text, links and a dropped
// "List of" page; the ids are "<i>-Page_<i>" for the kept ones.
std::string Dump(int n) {
  // Builds each article as one doc element; for i = 7, 57, 107 and so on the title gets the "List
  // of " prefix, and the abstract gets i % 200 extra 'x' characters, so the abstract lengths run
  // from 0 to 199 and then repeat.
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed>\n";
  for (int i = 0; i < n; ++i) {
    s += "<doc>\n<title>Wikipedia: " + std::string(i % 50 == 7 ? "List of " : "") + "Page " +
         std::to_string(i) + "</title>\n<url>https://en.wikipedia.org/wiki/Page_" +
         std::to_string(i) + "</url>\n<abstract>Text &amp; more text, caf\xC3\xA9 " +
         std::string(static_cast<std::size_t>(i % 200), 'x') +
         "</abstract>\n<links>\n<sublink linktype=\"nav\"><anchor>See</anchor>"
         "<link>https://en.wikipedia.org/wiki/Page_" +
         std::to_string(i) + "#See</link></sublink>\n</links>\n</doc>\n";
  }
  return s + "</feed>\n";
}

using fixture::Gzip;
using fixture::Zstd;

// The documents the server holds, by id.
std::map<std::string, std::string> Stored(const std::string& addr, int articles) {
  std::map<std::string, std::string> docs;
  auto [conn, err] = resp::Connect(addr);
  EXPECT_TRUE(err.Ok());
  // On a failed connect the empty map is returned, and it can never equal a filled one.
  if (!err.Ok()) return docs;
  int kept = 0;
  for (int i = 0; i < articles; ++i) {
    if (i % 50 == 7) continue;  // "List of": dropped
    // The id prefix is the position among kept articles, not the article number: article 7 is
    // skipped, so article 8 becomes "7-Page_8".
    const std::string id = std::to_string(kept++) + "-Page_" + std::to_string(i);
    resp::Response r = conn->Do("JSON.GET", {id});
    EXPECT_TRUE(r.err.Ok());
    // Only bulk replies are stored, so a missing document leaves the map smaller and the
    // comparison with the plain dump fails.
    if (r.reply.kind == resp::Kind::kBulk) docs[id] = r.reply.str;
  }
  resp::Response size = conn->Do("DBSIZE", {});
  // The server's key count must equal the number of kept articles, so any key beyond the expected
  // documents fails the test.
  EXPECT_EQ(size.reply.integer, kept);
  return docs;
}

// Writes the dump at path to a fresh reference server; returns what it holds.
std::map<std::string, std::string> WriteToServer(const std::string& path, int articles) {
  // A new server for each call, so every dump is written into an empty store.
  fixture::RedisServer server({.referenceServer = SEARCHBENCH_SERVER_BIN});
  EXPECT_TRUE(server.Running()) << server.StartError();
  auto r = fixture::RunProgram(
      {kBin, "-a", server.Addr(), "-e", "redisearch", "-t", "write", "-f", path, "-c", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return Stored(server.Addr(), articles);
}

TEST(CompressedInput, SameDocumentsAsThePlainDump) {
  constexpr int kArticles = 3000;
  const std::string dump = Dump(kArticles);
  TempDir dir;
  // The split falls at an arbitrary byte, most likely inside an element, so each gzip member alone
  // holds broken XML.
  const std::string half = dump.substr(0, dump.size() / 2);
  const std::string rest = dump.substr(dump.size() / 2);
  const auto plain = WriteToServer(dir.Write("dump.xml", dump), kArticles);
  // 3000 articles, less the 60 whose number is 7 modulo 50, leaves 2940.
  ASSERT_EQ(plain.size(), 2940u);
  // Names say nothing: the first bytes do.
  EXPECT_TRUE(plain == WriteToServer(dir.Write("dump.gz.xml", Gzip(dump)), kArticles));
  // Two gzip members are joined into one file; the reader must go on past the first member's end
  // to get every document.
  EXPECT_TRUE(plain == WriteToServer(dir.Write("members.xml", Gzip(half) + Gzip(rest)), kArticles));
  EXPECT_TRUE(plain == WriteToServer(dir.Write("dump.xml.zst", Zstd(dump)), kArticles));
}

// Any request reaching the scripted server counts.
struct Refused {
  fixture::ProgramResult result;
  std::size_t requests = 0;
};

// The scripted server answers "+OK" to every request; flag picks the loader (-f or -j) that is
// given the file.
Refused RunWrite(const std::string& flag, const std::string& path) {
  fixture::ScriptedServer server([](const Request&) { return Answer::Reply("+OK\r\n"); });
  Refused out;
  out.result = fixture::RunProgram(
      {kBin, "-a", server.Addr(), "-e", "redisearch", "-t", "write", flag, path, "-c", "1"});
  out.requests = server.Requests().size();
  return out;
}

TEST(CompressedInput, DamagedAndRefusedFilesAreFatal) {
  const std::string dump = Dump(2000);
  const std::string gz = Gzip(dump);
  const std::string zst = Zstd(dump);
  std::string badCrc = gz;
  // The gzip trailer holds the CRC32 and then the input length, four bytes each, so the byte six
  // from the end lies in the CRC.
  badCrc[badCrc.size() - 6] = static_cast<char>(badCrc[badCrc.size() - 6] ^ 1);
  std::string badZstd = zst;
  // One bit flipped in the middle of the zstd data; only the start of the error is checked, since
  // the detail after "(" may vary.
  badZstd[zst.size() / 2] = static_cast<char>(badZstd[zst.size() / 2] ^ 0x40);
  TempDir dir;
  const struct {
    std::string name, bytes, error;  // error: PATH stands for the file
  } kCases[] = {
      {"cut.gz", gz.substr(0, gz.size() - 3), "read PATH: gzip stream ends early"},
      {"cut-early.gz", gz.substr(0, gz.size() / 3), "read PATH: gzip stream ends early"},
      {"crc.gz", badCrc, "read PATH: gzip data is damaged (checksum or length mismatch)"},
      {"cut.zst", zst.substr(0, zst.size() - 5), "read PATH: zstd stream ends early"},
      {"bad.zst", badZstd, "read PATH: zstd data is damaged ("},
      {"dump.bz2", std::string("BZh91AY&SY\x01\x02\x03\x04", 14),
       "PATH: bzip2 files are not read; unpack it or recompress with gzip or zstd"},
      {"dump.xz",
       std::string("\xFD"
                   "7zXZ\0\0\x04\xE6\xD6\xB4\x46",
                   12),
       "PATH: xz files are not read; unpack it or recompress with gzip or zstd"},
  };
  for (const auto& c : kCases) {
    const std::string path = dir.Write(c.name, c.bytes);
    std::string want = c.error;
    // Each expected message holds PATH once, and only that first occurrence is replaced.
    want.replace(want.find("PATH"), 4, path);
    // Both loaders must refuse the file in the same way.
    for (const std::string flag : {"-f", "-j"}) {
      const Refused r = RunWrite(flag, path);
      EXPECT_EQ(r.result.exitCode, 2) << c.name << " " << flag << ": " << r.result.err;
      // No request at all means the file is rejected before the run sends anything.
      EXPECT_EQ(r.requests, 0u) << c.name << " " << flag;
      const std::string err = fixture::StripLogPrefixes(r.result.err);
      const std::size_t line = err.find('\n');
      ASSERT_NE(line, std::string::npos) << err;
      // The start line, then the error as the one last line.
      EXPECT_EQ(err.substr(line + 1, want.size()), want) << c.name << " " << flag;
      // The next newline after the first one must be the final character, so the error is exactly
      // the second and last line.
      EXPECT_EQ(err.find('\n', line + 1), err.size() - 1) << err;
    }
  }
}

TEST(CompressedInput, BigJsonFileIsUnpacked) {
  // About 300 KB of abstract plus a non-ASCII title, so the unpacked document is far larger than a
  // small read would hold.
  const std::string json =
      "{\"title\":\"caf\xC3\xA9\",\"abstract\":\"" + std::string(300000, 'r') + "\"}";
  TempDir dir;
  for (const auto& [name, bytes] :
       {std::pair{"doc.json.gz", Gzip(json)}, std::pair{"doc.json.zst", Zstd(json)}}) {
    const std::string path = dir.Write(name, bytes);
    fixture::ScriptedServer server([](const Request&) { return Answer::Reply("+OK\r\n"); });
    auto r = fixture::RunProgram({kBin, "-a", server.Addr(), "-e", "redisearch", "-t", "write",
                                  "-j", path, "-n", "3", "-c", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> bodies;
    for (const Request& q : server.Requests()) {
      // Only four-argument JSON.SET requests are taken, with the document body as the last
      // argument.
      if (q.args[0] == "JSON.SET" && q.args.size() == 4) bodies.push_back(q.args[3]);
    }
    ASSERT_EQ(bodies.size(), 3u) << name;
    // Every body must match the unpacked JSON byte for byte.
    for (const auto& b : bodies) EXPECT_TRUE(b == json) << name;
  }
}

}  // namespace

}  // namespace searchbench
