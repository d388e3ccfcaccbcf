// jsoncheck.h: what the fuzz targets hold the JSON text writer to.
//
// DecodeJson is a small strict decoder of the writer's compact form: an
// object of members, each value a string, an integer, true, false or an
// object, with no white space. It refuses anything the writer must never
// write: invalid UTF-8, raw control bytes, a raw < > & or U+2028/U+2029,
// escapes other than \" \\ \n \r \t and the \u00XX, \u2028, \u2029 and
// \ufffd forms (lower-case hex), leading zeros, -0, trailing bytes.
// Header only; each target includes it once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzcheck {

// Prints the broken rule and aborts, which libFuzzer reports as a crash.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
    for (unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0.
// Written apart from every copy of this in the modules under test.
inline std::size_t Utf8At(std::string_view s, std::size_t i, std::uint32_t* cp) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  const std::uint32_t c0 = b(0);
  if (c0 < 0x80) {
    *cp = c0;
    return 1;
  }
  std::size_t len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 0;
  if (len == 0 || c0 >= 0xF8 || s.size() - i < len) return 0;
  std::uint32_t v = c0 & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) >> 6) != 2) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

inline bool ValidUtf8(std::string_view s) {
  std::uint32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8At(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// s with each byte that is not part of a valid UTF-8 sequence as U+FFFD.
inline std::string Sanitize(std::string_view s) {
  std::string out;
  std::uint32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8At(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

struct JsonValue {
  enum Kind { kString, kInt, kBool, kObject } kind = kString;
  std::string str;
  std::int64_t num = 0;
  bool flag = false;
  std::vector<std::string> keys;  // members of an object, in text order
  std::vector<JsonValue> values;
};

class JsonDecoder {
 public:
  explicit JsonDecoder(std::string_view text) : s_(text) {}

  // Decodes the whole text as one object; false (with Why()) on any fault.
  bool Decode(JsonValue* out) {
    if (!Object(out, 0)) return false;
    if (i_ != s_.size()) return Bad("bytes after the object");
    return true;
  }
  const std::string& Why() const { return why_; }
  // How many \ufffd escapes the text held: the writer's stand-in for each
  // byte that is not part of valid UTF-8.
  std::size_t Replacements() const { return replacements_; }

 private:
  bool Bad(const char* why) {
    why_ = std::string(why) + " at byte " + std::to_string(i_);
    return false;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool Object(JsonValue* out, int depth) {
    if (depth > 64) return Bad("nested too deep");
    if (!Eat('{')) return Bad("expected {");
    out->kind = JsonValue::kObject;
    if (Eat('}')) return true;
    for (;;) {
      std::string key;
      if (!String(&key)) return false;
      if (!Eat(':')) return Bad("expected :");
      JsonValue v;
      if (!Value(&v, depth)) return false;
      out->keys.push_back(std::move(key));
      out->values.push_back(std::move(v));
      if (Eat('}')) return true;
      if (!Eat(',')) return Bad("expected , or }");
    }
  }

  bool Value(JsonValue* out, int depth) {
    if (i_ == s_.size()) return Bad("expected a value");
    const char c = s_[i_];
    if (c == '"') {
      out->kind = JsonValue::kString;
      return String(&out->str);
    }
    if (c == '{') return Object(out, depth + 1);
    if (s_.substr(i_).starts_with("true")) {
      i_ += 4;
      out->kind = JsonValue::kBool;
      out->flag = true;
      return true;
    }
    if (s_.substr(i_).starts_with("false")) {
      i_ += 5;
      out->kind = JsonValue::kBool;
      out->flag = false;
      return true;
    }
    return Integer(out);
  }

  bool Integer(JsonValue* out) {
    const bool negative = Eat('-');
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const std::string_view digits = s_.substr(start, i_ - start);
    if (digits.empty()) return Bad("expected a value");
    if (digits.size() > 1 && digits[0] == '0') return Bad("leading zero");
    if (negative && digits == "0") return Bad("-0");
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) {
      return Bad("fraction or exponent");
    }
    std::uint64_t m = 0;
    for (char d : digits) {
      if (m > (UINT64_MAX - 9) / 10) return Bad("integer too long");
      m = m * 10 + static_cast<std::uint64_t>(d - '0');
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (m > limit) return Bad("integer out of range");
    out->kind = JsonValue::kInt;
    out->num = negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not the writer's form
  }

  static void AppendUtf8(std::string* out, std::uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool String(std::string* out) {
    if (!Eat('"')) return Bad("expected a string");
    for (;;) {
      if (i_ == s_.size()) return Bad("string not closed");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Bad("raw control byte in string");
      if (c == '<' || c == '>' || c == '&') return Bad("raw < > or & in string");
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      std::uint32_t cp;
      const std::size_t n = Utf8At(s_, i_, &cp);
      if (n == 0) return Bad("invalid UTF-8 in string");
      if (cp == 0x2028 || cp == 0x2029) return Bad("raw U+2028 or U+2029 in string");
      out->append(s_.substr(i_, n));
      i_ += n;
    }
  }

  bool Escape(std::string* out) {
    if (i_ + 1 >= s_.size()) return Bad("escape cut off");
    const char e = s_[i_ + 1];
    i_ += 2;
    switch (e) {
      case '"': out->push_back('"'); return true;
      case '\\': out->push_back('\\'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      case 'u': break;
      default: return Bad("escape not of the writer's form");
    }
    if (s_.size() - i_ < 4) return Bad("\\u escape cut off");
    std::uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = Hex(s_[i_ + static_cast<std::size_t>(k)]);
      if (h < 0) return Bad("\\u escape without four lower-case hex digits");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    i_ += 4;
    const bool allowed = (cp < 0x20 && cp != '\n' && cp != '\r' && cp != '\t') || cp == '<' ||
                         cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029 || cp == 0xFFFD;
    if (!allowed) return Bad("\\u escape of a character written as it is");
    if (cp == 0xFFFD) ++replacements_;
    AppendUtf8(out, cp);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t replacements_ = 0;
  std::string why_;
};

}  // namespace fuzzcheck
