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

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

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

// Length of the valid UTF-8 sequence at the start of s (not empty), or 0 when
// the bytes there are not one: overlong forms, surrogates and values above
// U+10FFFF included.
size_t Utf8SequenceLength(std::string_view s);
