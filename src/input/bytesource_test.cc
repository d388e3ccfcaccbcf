/*
 * Tests ByteSource mostly over in-memory bytes opened through NewByteSource under the name
 * "dump.xml", compressed where needed by fixture helpers, and read to their end so that the
 * unpacked bytes, the detected format and any failure reason can be compared exactly. The cases
 * cover detection, several gzip members and zstd frames, every cut of a short stream, flipped
 * bytes and trailing text, refusals of bzip2 and xz, sources destroyed before they are read out,
 * file errors and ReadToEnd. Most use kTiny blocks, so small inputs cross many block boundaries.
 */
#include "input/bytesource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fixture/compress.h"

namespace searchbench {

namespace {

using fixture::Gzip;
using fixture::OwnedSource;
using fixture::Zstd;

// A text long and varied enough to span many small blocks.
std::string Sample(std::size_t lines) {
  // Titles vary with i * 7919 % 1000 and abstracts repeat one letter i % 37 times, so the text
  // does not compress to almost nothing; for i = 3 the line holds "Article 757" and the abstract
  // "ddd".
  std::string s = "<feed>\n";
  for (std::size_t i = 0; i < lines; ++i) {
    s += "<doc><title>Article " + std::to_string(i * 7919 % 1000) + "</title><abstract>" +
         std::string(i % 37, static_cast<char>('a' + i % 26)) + "</abstract></doc>\n";
  }
  return s + "</feed>\n";
}

struct Got {
  std::string bytes;
  std::string error;  // empty: the input ended soundly
  // Set only when Read returned a negative count; error then holds the reason Read gave.
  bool failed = false;
};

// Reads everything src gives, in reads of `step` bytes.
Got ReadAll(ByteSource* src, std::size_t step = 4096) {
  Got g;
  std::vector<char> buf(step);
  for (;;) {
    // Read gives a byte count, 0 at the end of the input, or a negative count with the reason
    // written to g.error.
    const std::int64_t n = src->Read(buf.data(), buf.size(), &g.error);
    if (n < 0) {
      g.failed = true;
      return g;
    }
    if (n == 0) return g;
    g.bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// Small blocks everywhere, so that a small input crosses many boundaries.
constexpr ByteSourceBlocks kTiny{7, 5, 2};

Result<std::unique_ptr<ByteSource>> Over(std::string bytes, const ByteSourceBlocks& blocks) {
  return NewByteSource(std::make_unique<OwnedSource>(std::move(bytes)), "dump.xml", blocks);
}

Got Unpack(std::string bytes, const ByteSourceBlocks& blocks = kTiny,
           InputFormat* format = nullptr) {
  auto [src, err] = Over(std::move(bytes), blocks);
  EXPECT_TRUE(err.Ok()) << err.Text();
  // An empty Got lets the caller's byte checks fail instead of dereferencing a null source.
  if (!err.Ok()) return {};
  if (format != nullptr) *format = src->Format();
  // Reads of 3 bytes rarely line up with the 5-byte unpacked blocks of kTiny, so single reads span
  // block edges.
  return ReadAll(src.get(), 3);
}

}  // namespace

TEST(ByteSource, ReadsEachFormatWhole) {
  const std::string text = Sample(300);
  const struct {
    const char* name;
    std::string bytes;
    InputFormat format;
  } cases[] = {
      {"plain", text, InputFormat::kPlain},
      {"empty", "", InputFormat::kPlain},
      {"one byte", "<", InputFormat::kPlain},
      {"gzip", Gzip(text), InputFormat::kGzip},
      {"gzip, three members", Gzip(text.substr(0, 1000)) + Gzip("") + Gzip(text.substr(1000)),
       InputFormat::kGzip},
      {"zstd", Zstd(text), InputFormat::kZstd},
      {"zstd, two frames", Zstd(text.substr(0, 500)) + Zstd(text.substr(500)), InputFormat::kZstd},
      {"zstd after a skippable frame",
       std::string("\x50\x2A\x4D\x18\x03\0\0\0abc", 11) + Zstd(text), InputFormat::kZstd},
  };
  for (const auto& c : cases) {
    // Each case runs with tiny blocks and with the default sizes, where the whole input fits in
    // one block.
    for (const ByteSourceBlocks& blocks : {kTiny, ByteSourceBlocks{}}) {
      InputFormat format{};
      const Got g = Unpack(c.bytes, blocks, &format);
      EXPECT_FALSE(g.failed) << c.name << ": " << g.error;
      EXPECT_EQ(format, c.format) << c.name;
      // Plain input must come back unchanged; every compressed case must unpack to the full sample
      // text.
      const std::string& want = c.format == InputFormat::kPlain ? c.bytes : text;
      EXPECT_TRUE(g.bytes == want)
          << c.name << ": " << g.bytes.size() << " bytes of " << want.size();
    }
  }
}

// Every cut of a compressed stream fails, after handing over only bytes of
// the text's beginning; a cut just after a whole member or frame is a
// sound, shorter input.
TEST(ByteSource, CutStreamsEndEarly) {
  const std::string text = Sample(40);
  const struct {
    std::string bytes;
    const char* fault;
  } cases[] = {{Gzip(text), "gzip stream ends early"}, {Zstd(text), "zstd stream ends early"}};
  for (const auto& c : cases) {
    // With one member or frame, every cut from 4 bytes up to dropping only the last byte lies
    // inside that stream, so each must fail.
    for (std::size_t cut = 4; cut < c.bytes.size(); ++cut) {
      const Got g = Unpack(c.bytes.substr(0, cut));
      ASSERT_TRUE(g.failed) << c.fault << ", cut at " << cut;
      EXPECT_EQ(g.error, c.fault) << "cut at " << cut;
      // Whatever was handed over before the failure must be a beginning of the text.
      EXPECT_TRUE(text.starts_with(g.bytes)) << "cut at " << cut;
    }
  }
}

TEST(ByteSource, DamagedStreamsFail) {
  const std::string text = Sample(200);
  const std::string gz = Gzip(text);
  const std::string zst = Zstd(text);
  // Any changed byte, in the header, the data or the check at the end.
  for (std::size_t at : {std::size_t{2}, gz.size() / 2, gz.size() - 6, gz.size() - 2}) {
    std::string bad = gz;
    bad[at] = static_cast<char>(bad[at] ^ 0x55);
    const Got g = Unpack(bad);
    EXPECT_TRUE(g.failed) << "gzip byte " << at;
    EXPECT_TRUE(g.error.starts_with("gzip data is damaged ("))
        << "gzip byte " << at << ": " << g.error;
  }
  std::string bad = zst;
  bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x55);
  Got g = Unpack(bad);
  EXPECT_TRUE(g.failed);
  EXPECT_TRUE(g.error.starts_with("zstd data is damaged (")) << g.error;

  // Bytes after the last member that are no gzip member.
  g = Unpack(gz + "trailing text");
  EXPECT_TRUE(g.failed);
  EXPECT_TRUE(g.error.starts_with("gzip data is damaged (")) << g.error;
  g = Unpack(zst + "trailing text");
  EXPECT_TRUE(g.failed);
  EXPECT_TRUE(g.error.starts_with("zstd data is damaged (")) << g.error;
}

TEST(ByteSource, RefusesBzip2AndXz) {
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {std::string("BZh91AY&SY\0\0", 12),
       "dump.xml: bzip2 files are not read; unpack it or recompress with gzip or zstd"},
      {std::string("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14),
       "dump.xml: bzip2 files are not read; unpack it or recompress with gzip or zstd"},
      {std::string("\xFD"
                   "7zXZ\0\0\x04",
                   8),
       "dump.xml: xz files are not read; unpack it or recompress with gzip or zstd"},
  };
  for (const auto& c : cases) {
    auto [src, err] = Over(c.bytes, kTiny);
    ASSERT_FALSE(err.Ok());
    EXPECT_EQ(err.Text(), c.error);
  }
  // Text that merely begins like them is plain.
  InputFormat format{};
  // These bytes start with the bzip2 letters but lack the rest of its header, so they are read as
  // plain.
  EXPECT_EQ(Unpack("BZh is a word", kTiny, &format).bytes, "BZh is a word");
  EXPECT_EQ(format, InputFormat::kPlain);
}

// A reader that stops early ends the unpacking thread with the source.
TEST(ByteSource, StopsUnreadStreams) {
  const std::string gz = Gzip(Sample(5000));
  // Each source is destroyed after one 10-byte read while most of the 5000-line sample is still
  // unpacked ahead of it.
  for (int i = 0; i < 20; ++i) {
    auto [src, err] = Over(gz, kTiny);
    ASSERT_TRUE(err.Ok());
    char buf[10];
    std::string reason;
    EXPECT_GT(src->Read(buf, sizeof buf, &reason), 0);
  }
}

TEST(ByteSource, FileErrors) {
  auto [src, err] = OpenByteSource(testing::TempDir() + "/no-such-dump.xml.gz");
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(err.Text(),
            "open " + testing::TempDir() + "/no-such-dump.xml.gz: no such file or directory");
  // A directory opens without error, but its first read fails, so the message begins with "read".
  auto [dir, derr] = OpenByteSource(testing::TempDir());
  ASSERT_FALSE(derr.Ok());
  EXPECT_EQ(derr.Text(), "read " + testing::TempDir() + ": is a directory");
}

TEST(ByteSource, ReadToEndTellsDamage) {
  std::string gz = Gzip(Sample(100));
  auto [sound, err] = Over(gz, kTiny);
  ASSERT_TRUE(err.Ok());
  EXPECT_EQ(sound->ReadToEnd(), "");
  // Dropping the last byte cuts into the gzip trailer.
  auto [cut, cerr] = Over(gz.substr(0, gz.size() - 1), kTiny);
  ASSERT_TRUE(cerr.Ok());
  EXPECT_EQ(cut->ReadToEnd(), "gzip stream ends early");
}

}  // namespace searchbench
