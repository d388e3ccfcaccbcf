/*
 * Checks that the parser yields the same requests however the input is chunked, that each kind of
 * malformed input gives its exact error text, that an error is final, that requests after a large
 * one survive buffer compaction, and the exact bytes each reply writer emits.
 */
#include "wire.h"

#include <gtest/gtest.h>

namespace searchserver {
namespace {

using Args = std::vector<std::string>;

// Feeds input in pieces of `step` bytes and collects every request; stops at
// the first error, whose text goes to *err.
std::vector<Args> parseAll(std::string_view input, std::size_t step, std::string* err = nullptr) {
  RequestParser p;
  std::vector<Args> got;
  Args args;
  for (std::size_t i = 0; i < input.size(); i += step) {
    // substr clamps at the end of input, so the last piece may be shorter than step.
    p.Feed(input.substr(i, step));
    for (;;) {
      const auto s = p.Next(&args);
      if (s == RequestParser::Status::kNeedMore) break;
      if (s == RequestParser::Status::kError) {
        if (err) *err = p.Error();
        return got;
      }
      got.push_back(args);
    }
  }
  return got;
}

TEST(ServerRequestParser, SameRequestsHoweverTheBytesArrive) {
  const std::string input =
      "*2\r\n$4\r\nPING\r\n$0\r\n\r\n"
      "*3\r\n$8\r\nJSON.SET\r\n$1\r\n$\r\n$12\r\n{\"a\":\"\r\n\"}\r\n\r\n"
      "*0\r\n"  // empty arrays carry no request
      "\r\n"    // nor do blank inline lines
      "ping  \"two words\" 'it\\'s'\r\n"
      "set k \"a\\x41\\n\"\n";
  // The JSON.SET value contains CRLF, which a length-framed bulk string carries as data, and
  // "$1\r\n$\r\n" is the one-byte argument "$".
  const std::vector<Args> want = {
      {"PING", ""},
      {"JSON.SET", "$", "{\"a\":\"\r\n\"}\r\n"},
      {"ping", "two words", "it's"},
      {"set", "k", "aA\n"},
  };
  // Pieces of 1, 2 and 7 bytes split headers, payloads and CRLF pairs at every offset.
  for (std::size_t step : {input.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    SCOPED_TRACE(step);
    std::string err;
    EXPECT_EQ(parseAll(input, step, &err), want);
    EXPECT_EQ(err, "");
  }
}

TEST(ServerRequestParser, MalformedRequestsAreErrors) {
  const struct {
    std::string input, error;
  } kCases[] = {
      {"*1\r\nPING\r\n", "Protocol error: expected '$', got 'P'"},
      {"*1\r\n$-1\r\n", "Protocol error: invalid bulk length"},
      {"*1\r\n$x\r\n", "Protocol error: invalid bulk length"},
      {"*1\r\n$4\r\nPINGxx", "Protocol error: bulk string not followed by CRLF"},
      {"*1\r\n$536870913\r\n", "Protocol error: invalid bulk length"},
      {"*2x\r\n", "Protocol error: invalid multibulk length"},
      {"*1048577\r\n", "Protocol error: invalid multibulk length"},
      {"*\r\n", "Protocol error: invalid multibulk length"},
      {"*1\n$4\r\n", "Protocol error: invalid multibulk length"},
      {"ping \"open\r\n", "Protocol error: unbalanced quotes in request"},
      {"ping \"a\"b\r\n", "Protocol error: unbalanced quotes in request"},
      {std::string(70000, 'a'), "Protocol error: too big inline request"},
      {"*1\r\n$" + std::string(70000, '1'), "Protocol error: too big bulk count string"},
      {"*3\r\n$536870912\r\n", ""},  // legal so far: waits for the bytes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    std::string err;
    // Each case is fed at once and must yield no request.
    EXPECT_TRUE(parseAll(c.input, c.input.size(), &err).empty());
    EXPECT_EQ(err, c.error);
  }
}

TEST(ServerRequestParser, ErrorIsFinal) {
  RequestParser p;
  Args args;
  // '?' where a '$' header is expected.
  p.Feed("*1\r\n?\r\n");
  EXPECT_EQ(p.Next(&args), RequestParser::Status::kError);
  // Valid input after the error is ignored.
  p.Feed("PING\r\n");
  EXPECT_EQ(p.Next(&args), RequestParser::Status::kError);
}

TEST(ServerRequestParser, RequestsAfterALargeOneStillParse) {
  const std::string big(300000, 'x');
  // The 300000-byte element pushes pos_ past 64 KB, so later Feed calls erase consumed bytes while
  // PING requests straddle 4096-byte pieces.
  std::string input = "*2\r\n$4\r\nECHO\r\n$" + std::to_string(big.size()) + "\r\n" + big + "\r\n";
  for (int i = 0; i < 1000; ++i) input += "*1\r\n$4\r\nPING\r\n";
  const auto got = parseAll(input, 4096);
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(got[0][1], big);
  EXPECT_EQ(got[1000], Args{"PING"});
}

TEST(ServerReplyWriters, Shapes) {
  std::string out;
  AppendStatus(out, "OK");
  // Each CR and each LF becomes one blank.
  AppendError(out, "ERR bad\r\nthing\n");
  AppendInteger(out, -42);
  AppendBulk(out, "a\r\nb");
  AppendNullBulk(out);
  AppendArrayHeader(out, 3);
  EXPECT_EQ(out, "+OK\r\n-ERR bad  thing \r\n:-42\r\n$4\r\na\r\nb\r\n$-1\r\n*3\r\n");
}

}  // namespace
}  // namespace searchserver
