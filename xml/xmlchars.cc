#include "xmlchars.h"

#include <cstring>
#include <string_view>

namespace xmltok {
namespace {

bool IsNameStartChar(std::uint32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  }
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(std::uint32_t c) {
  if (IsNameStartChar(c)) return true;
  return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Non-zero when some byte of v is zero (exact as a yes/no answer).
inline std::uint64_t HasZeroByte(std::uint64_t v) { return (v - kOnes) & ~v & kHigh; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int DecodeUtf8(const unsigned char* p, const unsigned char* e, std::uint32_t* cp) {
  unsigned c0 = p[0];
  if (c0 < 0x80) {
    *cp = c0;
    return 1;
  }
  int len;
  std::uint32_t v;
  if (c0 < 0xC2) return 0;  // a continuation byte, or an overlong two-byte lead
  if (c0 < 0xE0) {
    len = 2;
    v = c0 & 0x1F;
  } else if (c0 < 0xF0) {
    len = 3;
    v = c0 & 0x0F;
  } else if (c0 < 0xF5) {
    len = 4;
    v = c0 & 0x07;
  } else {
    return 0;
  }
  if (e - p < len) return 0;
  for (int i = 1; i < len; ++i) {
    unsigned c = p[i];
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF))) return 0;
  if (v >= 0xD800 && v <= 0xDFFF) return 0;
  *cp = v;
  return len;
}

int EncodeUtf8(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

std::size_t ScanName(const char* p, const char* e) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  const auto* end = reinterpret_cast<const unsigned char*>(e);
  const unsigned char* q = b;
  while (q < end) {
    std::uint32_t cp = *q;
    int len = 1;
    if (cp >= 0x80) {
      len = DecodeUtf8(q, end, &cp);
      if (len == 0) break;
    }
    if (q == b ? !IsNameStartChar(cp) : !IsNameChar(cp)) break;
    q += len;
  }
  return static_cast<std::size_t>(q - b);
}

CharScan ScanChars(const char* b, std::size_t n, bool cdataEnd) {
  CharScan r;
  const auto* u = reinterpret_cast<const unsigned char*>(b);
  const std::uint64_t ampMask = '&' * kOnes;
  const std::uint64_t gtMask = '>' * kOnes;
  std::size_t i = 0;
  while (i < n) {
    std::size_t stop = n;
    if (n - i >= 8) {
      // Eight bytes at a time while none is a control byte, non-ASCII, '&'
      // or (for character data) '>'; the byte loop below looks closer.
      std::uint64_t x;
      std::memcpy(&x, b + i, 8);
      std::uint64_t special = ((x - 0x20 * kOnes) | x) & kHigh;
      special |= HasZeroByte(x ^ ampMask);
      if (cdataEnd) special |= HasZeroByte(x ^ gtMask);
      if (!special) {
        i += 8;
        continue;
      }
      stop = i + 8;
    }
    while (i < stop) {
      unsigned c = u[i];
      if (c >= 0x80) {
        std::uint32_t cp;
        int len = DecodeUtf8(u + i, u + n, &cp);
        if (len == 0) {
          r.fault = CharScan::kBadUtf8;
          r.at = i;
          return r;
        }
        if (!IsXmlChar(cp)) {
          r.fault = CharScan::kBadChar;
          r.at = i;
          r.cp = cp;
          return r;
        }
        i += static_cast<std::size_t>(len);
        continue;
      }
      if (c < 0x20) {
        if (c == '\r') {
          r.cr = true;
        } else if (c != '\t' && c != '\n') {
          r.fault = CharScan::kBadChar;
          r.at = i;
          r.cp = c;
          return r;
        }
      } else if (c == '&') {
        r.amp = true;
      } else if (c == '>' && cdataEnd && i >= 2 && b[i - 1] == ']' && b[i - 2] == ']') {
        r.fault = CharScan::kCdataEnd;
        r.at = i - 2;
        return r;
      }
      ++i;
    }
  }
  return r;
}

std::size_t ReadReference(const char* p, const char* e, std::uint32_t* cp, std::string* bad) {
  const char* q = p + 1;
  bool numeric = q < e && *q == '#';
  std::uint32_t value = 0;
  std::size_t digits = 0;
  if (numeric) {
    ++q;
    bool hex = q < e && *q == 'x';
    if (hex) ++q;
    for (; q < e; ++q, ++digits) {
      int d = hex ? HexValue(*q) : (*q >= '0' && *q <= '9' ? *q - '0' : -1);
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      if (value > 0x10FFFF) value = 0x110000;  // too large, whatever follows
    }
  } else {
    q += ScanName(q, e);
  }
  std::string_view written(p, static_cast<std::size_t>(q - p));
  if (q == e || *q != ';') {
    bad->assign(written).append(" (no semicolon)");
    return 0;
  }
  std::string_view name(p + 1, static_cast<std::size_t>(q - p - 1));
  bool ok = true;
  if (numeric) {
    ok = digits > 0 && IsXmlChar(value);
  } else if (name == "lt") {
    value = '<';
  } else if (name == "gt") {
    value = '>';
  } else if (name == "amp") {
    value = '&';
  } else if (name == "apos") {
    value = '\'';
  } else if (name == "quot") {
    value = '"';
  } else {
    ok = false;
  }
  if (!ok) {
    bad->assign(written).append(";");
    return 0;
  }
  *cp = value;
  return static_cast<std::size_t>(q - p) + 1;
}

}  // namespace xmltok
