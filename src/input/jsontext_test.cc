/*
 * Table tests for AppendJsonString's escapes and UTF-8 replacement, and a test of JsonText's key
 * ordering, nesting and value replacement.
 */
#include "input/jsontext.h"

#include <gtest/gtest.h>

namespace searchbench {

TEST(JsonText, EscapesTable) {
  const struct {
    std::string in, want;
  } kCases[] = {
      {"", R"("")"},
      {"plain / text \x7f", "\"plain / text \x7f\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa7", "\"\\u2028\\u2029\xe2\x80\xa7\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an
      // overlong form, a surrogate, a value above U+10FFFF, 0xFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe6\x97", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJsonString(&out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonText, SortedKeysNestedValues) {
  JsonObject inner;
  inner.Set("enable", true);
  inner.Set("size", "10");
  JsonObject o;
  o.Set("z", std::int64_t{-12});
  o.Set("a", false);
  o.Set("ab", JsonObject(inner));
  o.Set("\xc3\xa9", "accent sorts after ASCII");
  o.Set("A", "upper first");
  o.Set("a", std::int64_t{0});  // replaces
  // Byte order puts "A" (0x41) before "a" (0x61), "a" before "ab", and the key led by 0xC3 after
  // every ASCII key; the second Set of "a" replaced false with 0.
  EXPECT_EQ(JsonText(o),
            "{\"A\":\"upper first\",\"a\":0,\"ab\":{\"enable\":true,\"size\":\"10\"},\"z\":-12,"
            "\"\xc3\xa9\":\"accent sorts after ASCII\"}");
  EXPECT_EQ(JsonText(JsonObject()), "{}");
}

}  // namespace searchbench
