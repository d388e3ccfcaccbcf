/*
 * Implements the compact JSON text form: UTF-8 validation, string escaping, and rendering of a
 * value variant and of a sorted key map. JsonText walks a JsonObject's members in key order and
 * sends each key and text value through AppendJsonString, which copies unescaped runs whole and
 * escapes the rest byte by byte or sequence by sequence.
 */
#include "input/jsontext.h"

namespace searchbench {

size_t Utf8SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  // s must not be empty. lo and hi narrow only the second byte: 0xE0 and 0xF0 raise it to reject
  // overlong forms, 0xED caps it to reject surrogates, 0xF4 caps it at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of s is invalid: 0xC3 alone returns 0.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

void AppendJsonString(std::string* out, std::string_view text) {
  out->push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Copy the run of bytes that need no escape in one go.
    size_t start = i;
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80) break;
      ++i;
    }
    out->append(text.data() + start, i - start);
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(text.substr(i));
      if (len == 0) {
        out->append("\\ufffd");
        ++i;
      } else if (len == 3 && IsJsonLineSeparator(text.data() + i, 3)) {
        out->append(JsonLineSeparatorEscape(text[i + 2]));
        i += 3;
      } else {
        out->append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    char buf[6];
    out->append(JsonAsciiEscape(c, buf));
    ++i;
  }
  out->push_back('"');
}

Object::Object(std::string text) : value_(std::move(text)) {}
// Without this overload a string literal would convert to bool, since a standard pointer
// conversion beats the user-defined one to std::string.
Object::Object(const char* text) : value_(std::string(text)) {}
Object::Object(std::int64_t number) : value_(number) {}
Object::Object(bool flag) : value_(flag) {}
// Copies of an Object share one unchangeable nested JsonObject.
Object::Object(JsonObject object) : value_(std::make_shared<const JsonObject>(std::move(object))) {}

void Object::AppendTo(std::string* out) const {
  if (const auto* text = std::get_if<std::string>(&value_)) {
    AppendJsonString(out, *text);
  } else if (const auto* number = std::get_if<std::int64_t>(&value_)) {
    out->append(std::to_string(*number));
  } else if (const auto* flag = std::get_if<bool>(&value_)) {
    out->append(*flag ? "true" : "false");
  } else {
    std::get<std::shared_ptr<const JsonObject>>(value_)->AppendTo(out);
  }
}

void JsonObject::Set(std::string key, Object value) {
  members_.insert_or_assign(std::move(key), std::move(value));
}

void JsonObject::AppendTo(std::string* out) const {
  out->push_back('{');
  bool first = true;
  // Keys iterate in unsigned byte order, whatever the order of Set calls.
  for (const auto& [key, value] : members_) {
    if (!first) out->push_back(',');
    first = false;
    AppendJsonString(out, key);
    out->push_back(':');
    value.AppendTo(out);
  }
  out->push_back('}');
}

std::string JsonText(const JsonObject& object) {
  std::string out;
  object.AppendTo(&out);
  return out;
}

}  // namespace searchbench
