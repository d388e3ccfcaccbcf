/*
 * Tests the incremental reply parser and the reply conversions, mostly from tables: each case
 * feeds a byte string to a fresh Reader, calls Next, and compares the Reply fields or the full
 * fault text. ReadOne wraps the feed-then-read sequence. Other tests drive Feed, Space and Commit
 * directly. They check that parsing resumes across partial input, that a fault stays, and that
 * kShape validates everything while keeping only the count and head. The last test runs ToText and
 * ToList over every kind, and over a request error passed in.
 */
#include <gtest/gtest.h>

#include <string>

#include "resp/resp.h"

namespace resp {
namespace {

// Builds the exact expected text through ProtocolError, prefix and hint included, so tests need
// not restate that wording.
std::string Fault(std::string_view fault) { return ProtocolError(fault).Text(); }

// Feeds bytes whole and reads one reply.
Reader::Progress ReadOne(std::string_view bytes, Reply& out, std::string* fault,
                         ReadMode mode = ReadMode::kFull) {
  // A fresh Reader per call, so no buffered bytes or fault carry over from an earlier case.
  Reader r;
  r.Feed(bytes);
  Reader::Progress p = r.Next(out, mode);
  // The fault text is copied out only on kFault; on kReply or kMore the caller's string is left as
  // it was.
  if (p == Reader::Progress::kFault) *fault = r.Fault().Text();
  return p;
}

TEST(Reader, EveryScalarKind) {
  // Fields a kind does not use are expected at their defaults, "" and 0. Both "$-1" and "*-1" give
  // kNil. The binary row is built with an explicit length of 11 so its embedded NUL survives. Its
  // body "a\r\n\0" is 4 bytes, which shows that a bulk is taken by its declared length, not by
  // scanning for CRLF.
  const struct {
    std::string bytes;
    Kind kind;
    std::string str;
    std::int64_t integer;
  } kCases[] = {
      {"+OK\r\n", Kind::kStatus, "OK", 0},
      {"+\r\n", Kind::kStatus, "", 0},
      {"-ERR unknown command 'X'\r\n", Kind::kError, "ERR unknown command 'X'", 0},
      {":0\r\n", Kind::kInteger, "", 0},
      {":-42\r\n", Kind::kInteger, "", -42},
      {":9223372036854775807\r\n", Kind::kInteger, "", INT64_MAX},
      {":-9223372036854775808\r\n", Kind::kInteger, "", INT64_MIN},
      {"$5\r\nhello\r\n", Kind::kBulk, "hello", 0},
      {"$0\r\n\r\n", Kind::kBulk, "", 0},
      {std::string("$4\r\na\r\n\0\r\n", 11), Kind::kBulk, std::string("a\r\n\0", 4), 0},
      {"$-1\r\n", Kind::kNil, "", 0},
      {"*-1\r\n", Kind::kNil, "", 0},
      {"*0\r\n", Kind::kArray, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    Reply reply;
    std::string fault;
    // The fault is printed on failure, and ASSERT ends the case so the checks below never read a
    // half-built reply.
    ASSERT_EQ(ReadOne(c.bytes, reply, &fault), Reader::Progress::kReply) << fault;
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.str, c.str);
    EXPECT_EQ(reply.integer, c.integer);
  }
}

TEST(Reader, EveryFault) {
  // Each row pairs input with the bare fault; the check at 89 adds the prefix and hint. Only -1 is
  // a legal negative length, so "$-2" and "*-5" are illegal bytes. ":9223372036854775808" is one
  // past INT64_MAX and is a malformed integer. In "$3\r\nabcd\r\n" the three body bytes are
  // followed by 'd' instead of CR.
  const struct {
    std::string bytes;
    std::string fault;
  } kCases[] = {
      {"+OK\n", "bad response line terminator"},
      {"\n", "bad response line terminator"},
      {"\r\n", "short response line"},
      {"$\r\n", "malformed length"},
      {"*\r\n", "malformed length"},
      {"$1x\r\n", "illegal bytes in length"},
      {"$-2\r\n", "illegal bytes in length"},
      {"$-\r\n", "illegal bytes in length"},
      {"$ 1\r\n", "illegal bytes in length"},
      {"*-5\r\n", "illegal bytes in length"},
      {"*+1\r\n", "illegal bytes in length"},
      {":12a\r\n", "illegal bytes in length"},
      {":--1\r\n", "illegal bytes in length"},
      {"$3\r\nabcd\r\n", "bad bulk string format"},
      {"$3\r\nab\r\n\r\n", "bad bulk string format"},
      {":\r\n", "malformed integer"},
      {":-\r\n", "malformed integer"},
      {":9223372036854775808\r\n", "malformed integer"},
      {"$99999999999999999999\r\n", "malformed length"},
      {"!3\r\nabc\r\n", "unexpected response line"},
      {"OK\r\n", "unexpected response line"},
      {"*2\r\n+a\r\n?\r\n", "unexpected response line"},
      {"*1\r\n$2\r\nabc\r\n", "bad bulk string format"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    Reply reply;
    std::string fault;
    ASSERT_EQ(ReadOne(c.bytes, reply, &fault), Reader::Progress::kFault);
    // The text is spelled out here rather than built with Fault(), so a change to the prefix or
    // the hint also fails this test.
    EXPECT_EQ(fault, "resp: " + c.fault +
                         " (possible server error or unsupported concurrent read by application)");
  }
}

TEST(Reader, FaultIsSticky) {
  Reader r;
  Reply reply;
  // Two replies are buffered and the first ends in a bare LF. The second Next still faults
  // although a valid "+OK\r\n" follows.
  r.Feed("+OK\n+OK\r\n");
  EXPECT_EQ(r.Next(reply), Reader::Progress::kFault);
  EXPECT_EQ(r.Next(reply), Reader::Progress::kFault);
  EXPECT_EQ(r.Fault().Text(), Fault("bad response line terminator"));
}

TEST(Reader, NestedArrays) {
  Reply reply;
  std::string fault;
  // An array of 4: integer 3; an array holding bulk "id1" and an empty array; a null bulk; and an
  // array holding error "ERR x" and a null array.
  ASSERT_EQ(
      ReadOne("*4\r\n:3\r\n*2\r\n$3\r\nid1\r\n*0\r\n$-1\r\n*2\r\n-ERR x\r\n*-1\r\n", reply, &fault),
      Reader::Progress::kReply)
      << fault;
  ASSERT_EQ(reply.kind, Kind::kArray);
  ASSERT_EQ(reply.elements.size(), 4u);
  EXPECT_EQ(reply.elements[0].integer, 3);
  const Reply& inner = reply.elements[1];
  ASSERT_EQ(inner.kind, Kind::kArray);
  ASSERT_EQ(inner.elements.size(), 2u);
  EXPECT_EQ(inner.elements[0].str, "id1");
  EXPECT_EQ(inner.elements[1].kind, Kind::kArray);
  EXPECT_TRUE(inner.elements[1].elements.empty());
  EXPECT_EQ(reply.elements[2].kind, Kind::kNil);
  // An error inside an array is an element, not a failure of the reply.
  EXPECT_EQ(reply.elements[3].elements[0].kind, Kind::kError);
  EXPECT_EQ(reply.elements[3].elements[0].str, "ERR x");
  EXPECT_EQ(reply.elements[3].elements[1].kind, Kind::kNil);
}

TEST(Reader, ShapeModeChecksButKeepsOnlyTheCount) {
  // An array of 3 elements: integer 1, bulk "doc1", and an array of two bulks. In kShape, integer
  // keeps the count 3 and elements stays empty.
  const std::string search = "*3\r\n:1\r\n$4\r\ndoc1\r\n*2\r\n$5\r\ntitle\r\n$2\r\nhi\r\n";
  Reply reply;
  std::string fault;
  ASSERT_EQ(ReadOne(search, reply, &fault, ReadMode::kShape), Reader::Progress::kReply);
  EXPECT_EQ(reply.kind, Kind::kArray);
  EXPECT_EQ(reply.integer, 3);
  EXPECT_TRUE(reply.elements.empty());
  // Faults deep inside are still found.
  EXPECT_EQ(ReadOne("*2\r\n:1\r\n*1\r\n$2\r\nabc\r\n", reply, &fault, ReadMode::kShape),
            Reader::Progress::kFault);
  // The nested bulk declares 2 bytes but carries 3, and this is caught even though the element
  // would be discarded.
  EXPECT_EQ(fault, Fault("bad bulk string format"));
  // A top-level scalar is kept whole.
  ASSERT_EQ(ReadOne("$2\r\nok\r\n", reply, &fault, ReadMode::kShape), Reader::Progress::kReply);
  EXPECT_EQ(reply.str, "ok");
}

TEST(Reader, ShapeModeKeepsALeadingIntegerAsHead) {
  const struct {
    const char* bytes;
    std::int64_t head;
  } kCases[] = {
      {"*3\r\n:1234\r\n$4\r\ndoc1\r\n*2\r\n:7\r\n:8\r\n", 1234},  // a search reply
      {"*1\r\n:0\r\n", 0},
      {"*2\r\n$1\r\n5\r\n:9\r\n", 0},   // the integer is not first
      {"*2\r\n*1\r\n:5\r\n:9\r\n", 0},  // nor a nested one
      {"*2\r\n:-3\r\n:9\r\n", -3},
  };
  // reply and fault are reused across cases, so each case also shows that Next resets head instead
  // of leaving the previous value.
  Reply reply;
  std::string fault;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    ASSERT_EQ(ReadOne(c.bytes, reply, &fault, ReadMode::kShape), Reader::Progress::kReply);
    EXPECT_EQ(reply.head, c.head);
  }
  // Each reply starts again from 0.
  ASSERT_EQ(ReadOne("*1\r\n:5\r\n", reply, &fault, ReadMode::kShape), Reader::Progress::kReply);
  // "*0" has no first element, so head must fall back to 0 after the previous reply's 5.
  ASSERT_EQ(ReadOne("*0\r\n", reply, &fault, ReadMode::kShape), Reader::Progress::kReply);
  EXPECT_EQ(reply.head, 0);
}

TEST(Reader, DeepNestingIsRefusedWhenKept) {
  std::string deep;
  // 100000 single-element arrays nested far past kMaxDepth (512), ending in one integer.
  for (std::size_t i = 0; i < 100000; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  Reply reply;
  std::string fault;
  // With elements kept, each level would be a nested Reply, so depth is refused.
  EXPECT_EQ(ReadOne(deep, reply, &fault), Reader::Progress::kFault);
  EXPECT_EQ(fault, Fault("arrays nested too deep"));
  // Nothing is built in shape mode, so any depth is fine there.
  EXPECT_EQ(ReadOne(deep, reply, &fault, ReadMode::kShape), Reader::Progress::kReply);
}

// Every reply, fed one byte at a time and in two halves at every split
// point, gives the same result as fed whole; then a second reply follows.
TEST(Reader, RepliesSplitAcrossFeeds) {
  const std::string kReplies[] = {"+OK\r\n",
                                  ":-17\r\n",
                                  "$11\r\nhello world\r\n",
                                  "$-1\r\n",
                                  "*3\r\n$1\r\na\r\n*1\r\n:5\r\n+x\r\n",
                                  "-WRONGPASS invalid password\r\n"};
  for (const std::string& bytes : kReplies) {
    Reply whole;
    std::string fault;
    ASSERT_EQ(ReadOne(bytes, whole, &fault), Reader::Progress::kReply);
    // split runs from 0, where the first feed is empty, to size, where the second feed is empty.
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
      SCOPED_TRACE(bytes + " split at " + std::to_string(split));
      Reader r;
      Reply got;
      r.Feed(bytes.substr(0, split));
      // While the reply is incomplete, Next must say kMore. Calling it twice checks that a
      // repeated kMore neither consumes nor loses the bytes kept so far.
      if (split < bytes.size()) {
        ASSERT_EQ(r.Next(got), Reader::Progress::kMore);
        ASSERT_EQ(r.Next(got), Reader::Progress::kMore);
      }
      r.Feed(bytes.substr(split));
      // A second reply is appended before reading, which checks that the reader stops exactly at
      // the first reply's end.
      r.Feed("+next\r\n");
      ASSERT_EQ(r.Next(got), Reader::Progress::kReply);
      EXPECT_EQ(got.kind, whole.kind);
      EXPECT_EQ(got.str, whole.str);
      EXPECT_EQ(got.integer, whole.integer);
      EXPECT_EQ(got.elements.size(), whole.elements.size());
      ASSERT_EQ(r.Next(got), Reader::Progress::kReply);
      EXPECT_EQ(got.str, "next");
      EXPECT_EQ(r.Next(got), Reader::Progress::kMore);
    }
    Reader r;
    Reply got;
    // Next is called before each byte, the first time with nothing buffered, and must say kMore
    // every time until the last byte is in.
    for (char c : bytes) {
      ASSERT_EQ(r.Next(got), Reader::Progress::kMore);
      r.Feed(std::string_view(&c, 1));
    }
    ASSERT_EQ(r.Next(got), Reader::Progress::kReply);
    EXPECT_EQ(got.str, whole.str);
  }
}

TEST(Reader, LargeBulkInSmallPieces) {
  // A 1 MiB body with a line feed at offset 12345; the bulk is read by its length, so that byte
  // must not end it.
  std::string body(1 << 20, 'x');
  body[12345] = '\n';
  std::string bytes = "$";
  bytes += std::to_string(body.size());
  bytes += "\r\n" + body + "\r\n";
  Reader r;
  Reply got;
  // Each round asks Space for 4000 bytes, copies up to 4000 from off, and commits only what was
  // copied; the last piece is shorter.
  for (std::size_t off = 0; off < bytes.size(); off += 4000) {
    ASSERT_EQ(r.Next(got), Reader::Progress::kMore);
    std::span<char> space = r.Space(4000);
    std::size_t n = std::min<std::size_t>(4000, bytes.size() - off);
    bytes.copy(space.data(), n, off);
    r.Commit(n);
  }
  ASSERT_EQ(r.Next(got), Reader::Progress::kReply);
  EXPECT_EQ(got.str, body);
  // Zero left means the whole input was consumed, trailing CRLF included.
  EXPECT_EQ(r.Buffered(), 0u);
}

TEST(Conversions, ToTextAndToList) {
  // none is a default Status and counts as success; transport is a request error, which both
  // conversions must pass through unchanged.
  const Status none;
  const Status transport = Status::Error("read 127.0.0.1:1: connection reset by peer");
  auto reply = [](Kind kind, std::string str = "") {
    Reply r;
    r.kind = kind;
    r.str = std::move(str);
    return r;
  };
  Reply array = reply(Kind::kArray);
  array.elements.push_back(reply(Kind::kBulk, "a"));
  // Columns are the reply, the request error, ToText's text, ToText's error and ToList's error; ""
  // means Ok. A nil reply gives "resp: nil returned" to both conversions. An error reply gives its
  // own text with no prefix. A transport error wins even over an OK status reply.
  const struct {
    Reply reply;
    const Status* err;
    std::string text, textErr, listErr;
  } kCases[] = {
      {reply(Kind::kStatus, "OK"), &none, "OK", "", "resp: cannot convert status reply to list"},
      {reply(Kind::kBulk, "body"), &none, "body", "", "resp: cannot convert bulk reply to list"},
      {reply(Kind::kNil), &none, "", "resp: nil returned", "resp: nil returned"},
      {reply(Kind::kError, "ERR bad"), &none, "", "ERR bad", "ERR bad"},
      {reply(Kind::kInteger), &none, "", "resp: cannot convert integer reply to text",
       "resp: cannot convert integer reply to list"},
      {array, &none, "", "resp: cannot convert array reply to text", ""},
      {reply(Kind::kStatus, "OK"), &transport, "", transport.Text(), transport.Text()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(KindName(c.reply.kind)) + " " + c.reply.str);
    TextResult t = ToText(c.reply, *c.err);
    // The error is compared as text, with "" standing for Ok.
    EXPECT_EQ(t.err.Ok() ? "" : t.err.Text(), c.textErr);
    EXPECT_EQ(t.text, c.text);
    ListResult l = ToList(c.reply, *c.err);
    EXPECT_EQ(l.err.Ok() ? "" : l.err.Text(), c.listErr);
    // Only the array case converts, and it holds its one bulk element.
    if (l.err.Ok()) {
      EXPECT_EQ(l.elements.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace resp
