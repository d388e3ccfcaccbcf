// The client's word splitter against the reference server's (which shares
// no code with the client): both must give the same words for any text, or
// generated queries would name terms the server's index does not hold.
#include "input/words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/textindex.h"

namespace searchbench {

namespace {

TEST(Words, AgreeWithTheReferenceServer) {
  const std::vector<std::string> kTexts = {
      "",
      "   ",
      "Hello, World!",
      "Anarchism is a political philosophy (born 12 May 1901).",
      "birth_place = New_York |caption=}}",
      "U.S.A. don't re-enter x+y=z <ref>",
      "MiXeD CaSe ABC abc",
      // Accented letters stay as they are; CJK and kana are one word each.
      "Caf\xC3\xA9 \xC3\x89mile na\xC3\xAFve \xC3\x96sterreich",
      "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD Tokyo\xE3\x81\xAF\xE6\x97\xA5\xE6\x9C\xAC",
      "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A",  // katakana
      "x\xEF\xA4\x80y",            // U+F900, a compatibility ideograph, between letters
      "\xEA\xB0\x80\xEB\x82\x98",  // Hangul: not split
      "dash\xE2\x80\x94word \xE2\x80\x9Cquoted\xE2\x80\x9D",  // non-ASCII punctuation joins
      "\xE4\xB8",                                             // a CJK lead cut short
      "ab\xE4\xB8",                                           // the same after a word
      "\xE4(\xAD",                                            // a lead without continuation bytes
      "tab\tnew\nline\rcr\x01"
      "ctl\x7f"
      "del",
      "___ 123abc 4_5",
      "\xFF\xFE bad UTF-8 \xC3",
  };
  for (const std::string& text : kTexts) {
    EXPECT_EQ(SplitWords(text), searchserver::Tokenize(text)) << testing::PrintToString(text);
  }
  // Every byte value, in runs of one to three, over 40 rounds that shift
  // them: each meets many places in the 16 bytes read at once.
  std::string bytes;
  for (int len = 1; len <= 40; ++len)
    for (int c = 0; c < 256; ++c)
      bytes.append(static_cast<std::size_t>(len % 3 + 1), static_cast<char>((c * 7 + len) & 0xFF))
          .append(len % 5 == 0 ? " " : "");
  EXPECT_EQ(SplitWords(bytes), searchserver::Tokenize(bytes));

  // Random texts over pieces where the rules meet.
  // clang-format off
  const char* kPieces[] = {"a", "Z", "q_", "9", " ", ",", "-", "'", "\n", "@", "[", "`", "{", "/",
                           ":", "Lorem", "ipsum_dolor42", "SIT", "amet", "\xC3\xA9", "\xC3\x89",
                           "\xE6\x9D\xB1", "\xE3\x81\xAF", "\xE2\x80\x94", "\xEF\xA4\x80", "\xE4",
                           "\xB8", "\x80", "\xF0\x9F\x98\x80"};
  // clang-format on
  std::uint64_t x = 88172645463325252ULL;
  for (int t = 0; t < 3000; ++t) {
    std::string text;
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const int len = static_cast<int>(x % 48);  // past 16 bytes: the vector path too
    for (int i = 0; i < len; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      text += kPieces[x % std::size(kPieces)];
    }
    ASSERT_EQ(SplitWords(text), searchserver::Tokenize(text)) << testing::PrintToString(text);
  }
}

TEST(Words, WordsAreAppendedOneAfterAnotherToTheBuffer) {
  std::string buffer = "old";
  std::vector<std::string_view> got;
  ForEachWord(
      "Ab, c\xE6\x9D\xB1"
      "d",
      &buffer, [&](std::string_view w) {
        EXPECT_GE(buffer.data() + buffer.size(),
                  w.data() + kWordSlack);  // readable while emit runs
        got.push_back(w);
      });
  EXPECT_EQ(buffer,
            "oldabc\xE6\x9D\xB1"
            "d");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].data(), buffer.data() + 3);
  for (std::size_t i = 1; i < got.size(); ++i)  // every view still whole at the end
    EXPECT_EQ(got[i].data(), got[i - 1].data() + got[i - 1].size());
  EXPECT_EQ(got[3], "d");
}

TEST(Words, StopWords) {
  const char* kStop[] = {"a",    "is",   "the", "an",   "and",  "are",   "as",   "at",    "be",
                         "but",  "by",   "for", "if",   "in",   "into",  "it",   "no",    "not",
                         "of",   "on",   "or",  "such", "that", "their", "then", "there", "these",
                         "they", "this", "to",  "was",  "will", "with"};
  for (const char* w : kStop) EXPECT_TRUE(IsStopWord(w)) << w;
  for (const char* w : {"", "The", "thee", "i", "into_", "with1", "whit", "river"})
    EXPECT_FALSE(IsStopWord(w)) << w;
}

}  // namespace

}  // namespace searchbench
