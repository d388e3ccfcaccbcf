/*
 * Character-level helpers for an XML tokenizer: classifying name characters, decoding and encoding
 * UTF-8, checking runs of character data, counting line ends and reading character and entity
 * references. ScanChars and CountLineEnds each run an optional AVX2 pass, chosen at run time
 * through HaveAvx2's cached CPU check. They then run an SSE2 pass when it is compiled in, and
 * finally byte-by-byte code, each stage resuming at the offset the previous one left. The scalar
 * stages rely on DecodeUtf8 and the name predicates. ReadReference tries a short fixed-form match
 * before a general parse that also builds the text reported on failure.
 */
#include "xml/xmlchars.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace xmltok {
namespace {

// ASCII is settled by a short test; above 0x7F only the listed ranges pass, so for example 0xD7
// and 0xF7 fall into gaps and are refused.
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

// Any start character, plus digits, '-', '.', 0xB7 and two non-ASCII ranges that may follow but
// never begin a name.
bool IsNameChar(std::uint32_t c) {
  if (IsNameStartChar(c)) return true;
  return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Value of one hex digit in either case, or -1 so callers can stop at the first non-digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Per ASCII byte: 2 where a name may start, 1 where a byte may only continue one (digits, '-',
// '.'), 0 otherwise; it agrees with IsNameStartChar and IsNameChar below 0x80.
const std::uint8_t kNameByte[128] = {
    // clang-format off
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0,  //  - .
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0,  // 0-9 :
    0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // A-O
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 2,  // P-Z _
    0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // a-o
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0,  // p-z
    // clang-format on
};

// Decodes one scalar value at p and returns its length, or 0 for a stray or overlong lead, a lead
// past 0xF4, a sequence cut off by e, a bad continuation byte, an overlong three- or four-byte
// form, a value past 0x10FFFF or a surrogate. p must be below e, since p[0] is read unchecked.
// Example: E2 82 AC gives v = 2, then 0x82, then 0x20AC, length 3.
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
  // Two-byte overlongs were already refused by the 0xC2 lead test, so only three- and four-byte
  // forms need this check.
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF))) return 0;
  if (v >= 0xD800 && v <= 0xDFFF) return 0;
  *cp = v;
  return len;
}

// Writes cp as one to four bytes and returns the count; out needs room for four, and cp is taken
// as given, since nothing here checks its range.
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

// Extends a name whose first n bytes are already taken, returning the total length from p. The
// start-character rule applies only when n is 0; otherwise every character is held to IsNameChar.
// Malformed UTF-8 ends the name just as a non-name character does.
std::size_t ScanNameFrom(const char* p, const char* e, std::size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  const auto* end = reinterpret_cast<const unsigned char*>(e);
  const unsigned char* q = b + n;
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

#if defined(__x86_64__)
// The function-local static runs the CPU query once, on the first call, and every later call
// returns the cached answer.
bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

namespace {

#if defined(__x86_64__)

// ScanChars' skip over plain bytes, thirty-two at a time: the offset of the
// first byte at or after i that needs a closer look, or where fewer than 32
// bytes are left. An '&' is noted in *amp without stopping there.
__attribute__((target("avx2"))) std::size_t SkipPlainAvx2(const char* b, std::size_t i,
                                                          std::size_t n, char stop, bool cdataEnd,
                                                          bool* amp) {
  const __m256i low = _mm256_set1_epi8(0x20);
  const __m256i ampersand = _mm256_set1_epi8('&');
  // A NUL stands for a byte not looked for: it stops the scan anyway.
  const __m256i gt = _mm256_set1_epi8(cdataEnd ? '>' : 0);
  const __m256i st = _mm256_set1_epi8(stop);
  while (n - i >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Signed: "below 0x20" catches the non-ASCII bytes as well.
    __m256i m = _mm256_or_si256(_mm256_cmpgt_epi8(low, v), _mm256_cmpeq_epi8(v, gt));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, st));
    // Bit j of mask is set when byte i+j needs a closer look.
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(m));
    const auto amps = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, ampersand)));
    if (mask != 0) {
      // k is the first flagged lane, and only ampersands before it are noted. For example, mask
      // 0b1000 gives k = 3 and tests amps bits 0 to 2, leaving the rest to the passes that resume
      // at i+k.
      const auto k = static_cast<unsigned>(__builtin_ctz(mask));
      if ((amps & ((1u << k) - 1)) != 0) *amp = true;
      return i + k;
    }
    if (amps != 0) *amp = true;
    i += 32;
  }
  return i;
}
#endif

}  // namespace

// Walks b from offset from toward n and stops at the stop byte (when it is not NUL), at the first
// fault or at the end; at reports where it stopped, and any '&' or CR passed is noted. Faults are
// malformed UTF-8, a character IsXmlChar refuses, a control byte other than tab, LF or CR, or with
// cdataEnd a "]]>". With partial set, a malformed sequence among the last three bytes is left
// undecided: at stops before it with no fault.
CharScan ScanChars(const char* b, std::size_t from, std::size_t n, char stop, bool cdataEnd,
                   bool partial) {
  CharScan r;
  const auto* u = reinterpret_cast<const unsigned char*>(b);
  std::size_t i = from;
#if defined(__x86_64__)
  // AVX2 is tried only when at least 128 bytes remain at the start, so short runs skip the wide
  // pass.
  const bool avx2 = n - from >= 128 && HaveAvx2();
#endif
  for (;;) {
#if defined(__x86_64__)
    // Each pass of the loop retries the wide skips, so once the scalar code has handled one
    // flagged byte, such as a lone '>' or a valid non-ASCII character, the fast scan resumes.
    if (avx2 && n - i >= 64) i = SkipPlainAvx2(b, i, n, stop, cdataEnd, &r.amp);
#endif
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the next byte that needs a closer look:
    // a control byte or a non-ASCII one (both below 0x20 as signed), the
    // stop byte, or '>' where "]]>" is refused. An '&' is only noted. A NUL
    // stands for a byte not looked for: it stops the scan anyway.
    const __m128i low = _mm_set1_epi8(0x20);
    const __m128i ampersand = _mm_set1_epi8('&');
    const __m128i gt = _mm_set1_epi8(cdataEnd ? '>' : 0);
    const __m128i st = _mm_set1_epi8(stop);
    while (n - i >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, low), _mm_cmpeq_epi8(v, gt));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, st));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(m));
      const auto amps = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, ampersand)));
      if (mask != 0) {
        // The flagged byte itself is left to the scalar code below, which decides whether it is a
        // stop, a fault or fine.
        const auto k = static_cast<unsigned>(__builtin_ctz(mask));
        if ((amps & ((1u << k) - 1)) != 0) r.amp = true;
        i += k;
        break;
      }
      if (amps != 0) r.amp = true;
      i += 16;
    }
#endif
    if (i >= n) break;
    const unsigned c = u[i];
    // The stop != 0 test keeps a NUL from being taken as the stop byte when none was asked for; it
    // falls to the control-byte fault instead.
    if (c == static_cast<unsigned char>(stop) && stop != 0) {
      r.stopped = true;
      break;
    }
    if (c >= 0x80) {
      std::uint32_t cp;
      int len = DecodeUtf8(u + i, u + n, &cp);
      if (len == 0) {
        if (partial && n - i < 4) break;  // perhaps cut off: decided when more comes
        r.fault = CharScan::kBadUtf8;
        break;
      }
      if (!IsXmlChar(cp)) {
        r.fault = CharScan::kBadChar;
        r.cp = cp;
        break;
      }
      i += static_cast<std::size_t>(len);
      continue;
    }
    if (c < 0x20) {
      if (c == '\r') {
        r.cr = true;
      } else if (c != '\t' && c != '\n') {
        r.fault = CharScan::kBadChar;
        r.cp = c;
        break;
      }
    } else if (c == '&') {
      r.amp = true;
    } else if (c == '>' && cdataEnd && i >= 2 && b[i - 1] == ']' && b[i - 2] == ']') {
      r.fault = CharScan::kCdataEnd;
      // at then marks the first ']' of the three.
      i -= 2;
      break;
    }
    ++i;
  }
  r.at = std::min(i, n);
  return r;
}

namespace {

#if defined(__x86_64__)

// Line feeds in b[0, *done) for the largest *done <= n that is a multiple of
// 32, thirty-two lanes at a time; *sawCr tells whether a CR was among them.
__attribute__((target("avx2"))) std::int64_t CountLineFeedsAvx2(const char* b, std::size_t n,
                                                                std::size_t* done, bool* sawCr) {
  std::int64_t lines = 0;
  std::size_t i = 0;
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  __m256i anyCr = _mm256_setzero_si256();
  while (n - i >= 32) {
    // A cmpeq hit is 0xFF, i.e. -1, so subtracting it adds one to that lane; capping at 255 rounds
    // keeps each byte lane from overflowing before the lanes are summed.
    const std::size_t rounds = std::min<std::size_t>((n - i) / 32, 255);
    __m256i counts = _mm256_setzero_si256();
    for (std::size_t k = 0; k < rounds; ++k, i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
      counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(v, lf));
      anyCr = _mm256_or_si256(anyCr, _mm256_cmpeq_epi8(v, cr));
    }
    // Summing absolute differences against zero adds each group of eight lane counts into one
    // 64-bit value.
    const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
    lines += _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
             _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3);
  }
  *sawCr = _mm256_movemask_epi8(anyCr) != 0;
  *done = i;
  return lines;
}
#endif

}  // namespace

// Counts line ends in b[0, n): every LF plus every CR not followed by an LF, so "a\r\nb\rc" gives
// 2. A CR whose next byte would sit at or past limit counts on its own, and below limit that byte
// is read even past n. The SIMD passes count only LFs and note whether any CR occurs; only then
// does a second walk over all n bytes add the lone CRs.
std::int64_t CountLineEnds(const char* b, std::size_t n, const char* limit) {
  std::int64_t lines = 0;
  bool sawCr = false;
  std::size_t i = 0;
#if defined(__x86_64__)
  // After the AVX2 pass, fewer than 32 bytes remain for the passes below.
  if (n >= 64 && HaveAvx2()) lines = CountLineFeedsAvx2(b, n, &i, &sawCr);
#endif
#if defined(__SSE2__)
  // Line feeds counted sixteen lanes at a time, each lane counting to at
  // most 255 before the lanes are summed.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  __m128i anyCr = _mm_setzero_si128();
  while (n - i >= 16) {
    std::size_t rounds = std::min<std::size_t>((n - i) / 16, 255);
    __m128i counts = _mm_setzero_si128();
    for (std::size_t k = 0; k < rounds; ++k, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(v, lf));
      anyCr = _mm_or_si128(anyCr, _mm_cmpeq_epi8(v, cr));
    }
    __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    lines += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
  }
  sawCr |= _mm_movemask_epi8(anyCr) != 0;
#endif
  for (; i < n; ++i) {
    lines += b[i] == '\n';
    sawCr |= b[i] == '\r';
  }
  if (sawCr) {
    const char* e = b + n;
    for (const char* p = b; p < e; ++p) {
      if (*p == '\r' && (p + 1 >= limit || p[1] != '\n')) ++lines;
    }
  }
  return lines;
}

// Reads a reference starting at the '&' at p and returns its length through the ';', storing the
// character in *cp. On failure it returns 0 and, if bad is given, stores the written text there
// with a reason. Example: "&amp;" returns 5 with '&', and "&#x41;" returns 6 with 0x41.
std::size_t ReadReference(const char* p, const char* e, std::uint32_t* cp, std::string* bad) {
  // The usual forms first: a predefined entity, or a short decimal or
  // hexadecimal reference, read without building any text.
  const auto left = e - p;
  if (left >= 4) {
    switch (p[1]) {
      case 'a':
        if (left >= 5 && std::memcmp(p + 2, "mp;", 3) == 0) {
          *cp = '&';
          return 5;
        }
        if (left >= 6 && std::memcmp(p + 2, "pos;", 4) == 0) {
          *cp = '\'';
          return 6;
        }
        break;
      case 'l':
      case 'g':
        if (p[2] == 't' && p[3] == ';') {
          *cp = p[1] == 'l' ? '<' : '>';
          return 4;
        }
        break;
      case 'q':
        if (left >= 6 && std::memcmp(p + 2, "uot;", 4) == 0) {
          *cp = '"';
          return 6;
        }
        break;
      case '#': {
        const bool hex = p[2] == 'x';
        std::uint32_t value = 0;
        const char* q = p + (hex ? 3 : 2);
        // Six digits bound the value by 0xFFFFFF or 999999, so it cannot overflow; longer or
        // out-of-range forms fall to the general path.
        const char* digitsEnd = std::min(e, q + 6);  // up to 0x10FFFF or 999999
        const char* d = q;
        for (; d < digitsEnd; ++d) {
          const int v = hex ? HexValue(*d) : (*d >= '0' && *d <= '9' ? *d - '0' : -1);
          if (v < 0) break;
          value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        }
        // d > q requires at least one digit, so "&#;" and "&#x;" go to the general path.
        if (d > q && d < e && *d == ';' && IsXmlChar(value)) {
          *cp = value;
          return static_cast<std::size_t>(d - p) + 1;
        }
        break;  // anything else, faults too, the general way
      }
      default:
        break;
    }
  }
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
      // Pinning the value at 0x110000 keeps it from wrapping around into range however many digits
      // follow.
      if (value > 0x10FFFF) value = 0x110000;  // too large, whatever follows
    }
  } else {
    // A named reference spans whatever ScanName accepts after the '&'; an empty name still reaches
    // the checks below.
    q += ScanName(q, e);
  }
  std::string_view written(p, static_cast<std::size_t>(q - p));
  // Running out of input also counts as no semicolon, e.g. "&lt" at the end of the buffer.
  if (q == e || *q != ';') {
    if (bad != nullptr) bad->assign(written).append(" (no semicolon)");
    return 0;
  }
  std::string_view name(p + 1, static_cast<std::size_t>(q - p - 1));
  bool ok = true;
  if (numeric) {
    // Digits are counted separately so "&#;" is refused even though value holds 0.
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
    if (bad != nullptr) bad->assign(written).append(";");
    return 0;
  }
  *cp = value;
  return static_cast<std::size_t>(q - p) + 1;
}

}  // namespace xmltok
