// jsontext.h: JsonObject and its compact JSON text form.
//
// The text form: no white space; object members in ascending byte order of
// their keys; strings escaped with \" \\ \n \r \t, every other byte below
// 0x20 and each of < > & as \u00XX (lower-case hex), U+2028 and U+2029 as
// \u2028 and \u2029, bytes that are not valid UTF-8 as \ufffd; everything
// else, non-ASCII included, as its UTF-8 bytes.
//
//   JsonObject o;
//   o.Set("type", "text");
//   JsonText(o);  // {"type":"text"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace searchbench {

class JsonObject;

// One value: a text, a signed integer, a boolean or a nested object.
class Object {
 public:
  Object(std::string text);
  Object(const char* text);
  Object(std::int64_t number);
  Object(bool flag);
  Object(JsonObject object);

  // Appends this value's text form to *out.
  void AppendTo(std::string* out) const;

 private:
  std::variant<std::string, std::int64_t, bool, std::shared_ptr<const JsonObject>> value_;
};

// A map from text keys to values; insertion order has no meaning.
class JsonObject {
 public:
  // Sets key to value, replacing an earlier value of that key.
  void Set(std::string key, Object value);
  // Appends this object's text form to *out.
  void AppendTo(std::string* out) const;

 private:
  std::map<std::string, Object, std::less<>> members_;
};

// The text form of an object.
std::string JsonText(const JsonObject& object);

// Appends text as a JSON string, quotes included, escaped as above.
void AppendJsonString(std::string* out, std::string_view text);

// The escapes of the text form, for writers that copy the other bytes
// themselves. True when the three bytes at b (n of them readable) are U+2028 or
// U+2029, which JSON text may hold but JavaScript strings may not.
inline bool IsJsonLineSeparator(const char* b, std::size_t n) {
  return n >= 3 && static_cast<unsigned char>(b[0]) == 0xE2 &&
         static_cast<unsigned char>(b[1]) == 0x80 &&
         (static_cast<unsigned char>(b[2]) & 0xFE) == 0xA8;
}

// The escape of a line separator whose third byte is third.
inline std::string_view JsonLineSeparatorEscape(char third) {
  return static_cast<unsigned char>(third) == 0xA8 ? "\\u2028" : "\\u2029";
}

// The escape of an ASCII byte that the text form escapes: a control byte,
// '"', '\\', '<', '>' or '&'. Written into buf when it is not a constant.
inline std::string_view JsonAsciiEscape(unsigned char c, char (&buf)[6]) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0';
      buf[4] = kHex[c >> 4], buf[5] = kHex[c & 0xF];
      return {buf, 6};
  }
}

// Length of the valid UTF-8 sequence at the start of s (not empty), or 0 when
// the bytes there are not one: overlong forms, surrogates and values above
// U+10FFFF included.
size_t Utf8SequenceLength(std::string_view s);

}  // namespace searchbench
