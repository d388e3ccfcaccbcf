// xmlchars.h: the character rules the tokenizer checks: UTF-8, the XML
// character range, names and references. Used by the tokenizer only (its
// header includes it for the inline part of Tokenizer::Next).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace xmltok {

class NameSet;

#if defined(__x86_64__)
// Whether this CPU runs AVX2 code (asked once).
bool HaveAvx2();
#endif

// Decodes one UTF-8 sequence at [p, e), p < e. Returns its length (1 to 4)
// and sets *cp, or returns 0 for an invalid, overlong, surrogate or
// truncated sequence.
int DecodeUtf8(const unsigned char* p, const unsigned char* e, std::uint32_t* cp);

// Writes cp (a valid code point) as UTF-8 at out; returns the byte count.
int EncodeUtf8(std::uint32_t cp, char* out);

// Char ::= #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF]
inline bool IsXmlChar(std::uint32_t cp) {
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  return cp <= 0xD7FF || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// ASCII bytes in names: 2 may start a name, 1 may only follow, 0 neither.
extern const std::uint8_t kNameByte[128];

#if defined(__SSE2__)
// Of sixteen bytes, those that are ASCII letters, digits, '_', '-' or '.'
// (name bytes other than ':'), as 0xFF lanes.
inline __m128i AsciiNameBytes(__m128i v) {
  // c in [lo, lo + len) as one signed compare after shifting lo to -128.
  auto inRange = [](__m128i c, char lo, char len) {
    return _mm_cmplt_epi8(_mm_add_epi8(c, _mm_set1_epi8(static_cast<char>(0x80 - lo))),
                          _mm_set1_epi8(static_cast<char>(-128 + len)));
  };
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  __m128i ok = _mm_or_si128(inRange(lower, 'a', 26), inRange(v, '0', 10));
  ok = _mm_or_si128(ok, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')),
                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
  return _mm_or_si128(ok, _mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
}
#endif

// ScanName past its first n bytes, for names that are not all ASCII.
std::size_t ScanNameFrom(const char* p, const char* e, std::size_t n);

// The length of the XML Name that starts at [p, e), or 0 when none does.
// A name that runs up to e may go on past it.
inline std::size_t ScanName(const char* p, const char* e) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  const auto n = static_cast<std::size_t>(e - p);
  if (n == 0 || b[0] >= 0x80) return ScanNameFrom(p, e, 0);
  if (kNameByte[b[0]] != 2) return 0;
  std::size_t i = 1;
#if defined(__SSE2__)
  // Sixteen bytes at a time while they are ASCII letters, digits, '_', ':',
  // '-' or '.'.
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i ok = _mm_or_si128(AsciiNameBytes(v), _mm_cmpeq_epi8(v, _mm_set1_epi8(':')));
    const auto stop = static_cast<unsigned>(~_mm_movemask_epi8(ok)) & 0xFFFFu;
    if (stop != 0) {
      i += static_cast<std::size_t>(__builtin_ctz(stop));
      return b[i] < 0x80 ? i : ScanNameFrom(p, e, i);
    }
  }
#endif
  for (; i < n && b[i] < 0x80; ++i) {
    if (kNameByte[b[i]] == 0) return i;
  }
  return i == n ? n : ScanNameFrom(p, e, i);
}

#if defined(__SSE2__)
// The bytes of v that plain character data does not hold as they are: a
// control or non-ASCII byte (both below 0x20 as signed), '&', '<' or '>'.
inline __m128i SpecialBytes(__m128i v) {
  const __m128i m =
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
}
#endif

// The offset of the first byte in b[i, n) that plain character data does
// not hold (SpecialBytes'); n when none is.
inline std::size_t FindSpecial(const char* b, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(SpecialBytes(v)))) {
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x20 || c >= 0x80 || c == '&' || c == '<' || c == '>') return i;
  }
  return n;
}

// Splits the tag name [p, p + n) into prefix and local name: the local name
// is the part after the ':' when the name holds exactly one with characters
// on both sides, else the whole name. Bytes up to limit may be read.
template <class Token>
inline void SetName(Token* token, const char* p, std::size_t n, const char* limit) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
#if defined(__SSE2__)
  if (n <= 16 && limit - p >= 16) {  // the usual short name, in one load
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned colons =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')))) &
        ((1u << n) - 1);
    if (colons == 0) {
      token->prefix = {};
      token->name = std::string_view(p, n);
      return;
    }
  }
#endif
  std::size_t colon = kNone;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != ':') continue;
    if (colon != kNone) {  // two or more: no prefix
      colon = kNone;
      break;
    }
    colon = i;
  }
  if (colon != kNone && colon > 0 && colon + 1 < n) {
    token->prefix = std::string_view(p, colon);
    token->name = std::string_view(p + colon + 1, n - colon - 1);
  } else {
    token->prefix = {};
    token->name = std::string_view(p, n);
  }
}

// ScanName for the usual name: ASCII, shorter than 16 bytes, followed by an
// ASCII byte other than ':', with no ':' in it, and 16 bytes readable from p
// (up to limit). Returns its length, or 0 for any other name, which the
// general way then reads.
[[gnu::always_inline]] inline std::size_t QuickNameLength(const char* p, const char* limit) {
#if defined(__SSE2__)
  if (limit - p < 16) return 0;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A ':' stops the scan too: such names take the general way.
  const auto stop = static_cast<unsigned>(~_mm_movemask_epi8(AsciiNameBytes(v))) & 0xFFFFu;
  if (stop == 0) return 0;
  const auto n = static_cast<std::size_t>(__builtin_ctz(stop));
  const auto first = static_cast<unsigned char>(p[0]);
  if (n == 0 || static_cast<unsigned char>(p[n]) >= 0x80 || p[n] == ':' || first >= 0x80 ||
      kNameByte[first] != 2) {
    return 0;
  }
  return n;
#else
  (void)p, (void)limit;
  return 0;
#endif
}

// QuickNameLength for a tag name, which it also sets as token's (local)
// name: a name without ':' has no prefix.
template <class Token>
[[gnu::always_inline]] inline std::size_t QuickTagName(Token* token, const char* p,
                                                       const char* limit) {
  const std::size_t n = QuickNameLength(p, limit);
  if (n != 0) {
    token->prefix = {};
    token->name = std::string_view(p, n);
  }
  return n;
}

// The closing quote q of the usual attribute value: shorter than 16 bytes,
// all of them bytes plain character data holds (FindSpecial's), with 16
// bytes readable from p (up to e). nullptr for any other value, which the
// general way then reads.
inline const char* QuickValueEnd(const char* p, const char* e, char q) {
#if defined(__SSE2__)
  if (e - p < 16) return nullptr;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i special = SpecialBytes(v);
  const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(q))));
  if (quotes == 0) return nullptr;
  const unsigned before = (quotes & -quotes) - 1;  // the bytes before the first quote
  if ((static_cast<unsigned>(_mm_movemask_epi8(special)) & before) != 0) return nullptr;
  return p + __builtin_ctz(quotes);
#else
  (void)p, (void)e, (void)q;
  return nullptr;
#endif
}

// The end, past its '>', of the usual rest of a start tag after its name:
// ` attr="value">`, one space, a QuickNameLength name, a value
// QuickValueEnd reads (either quote), no space around '=' or before '>'.
// nullptr for anything else, which the general way then reads.
inline const char* QuickOneAttributeEnd(const char* p, const char* e) {
  if (e - p <= 1 || p[0] != ' ') return nullptr;
  const char* a = p + 1;
  const std::size_t an = QuickNameLength(a, e);
  if (an == 0 || e - a <= static_cast<std::ptrdiff_t>(an + 1) || a[an] != '=' ||
      (a[an + 1] != '"' && a[an + 1] != '\'')) {
    return nullptr;
  }
  const char* close = QuickValueEnd(a + an + 2, e, a[an + 1]);
  if (close == nullptr || e - close <= 1 || close[1] != '>') return nullptr;
  return close + 2;
}

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The outcome of checking a run of characters.
struct CharScan {
  enum Fault : std::uint8_t { kNone, kBadUtf8, kBadChar, kCdataEnd };
  Fault fault = kNone;
  // Where the scan ended: the fault, the stop byte, the start of a sequence
  // cut off by the end (see ScanChars), or the end.
  std::size_t at = 0;
  std::uint32_t cp = 0;  // the character, for kBadChar
  bool stopped = false;  // at holds the stop byte
  bool amp = false;      // an '&' was seen
  bool cr = false;       // a carriage return was seen
};

// Checks that b[from, n) is valid UTF-8 made of XML characters, ending at
// the first fault or, when stop is not 0, at the first stop byte. With
// cdataEnd, "]]>" is a fault too (character data may not hold it; the two
// ']' may lie before from). With partial, a UTF-8 sequence cut off by n ends
// the scan without a fault, since more input may complete it.
CharScan ScanChars(const char* b, std::size_t from, std::size_t n, char stop, bool cdataEnd,
                   bool partial);

// Line ends in [b, b + n): LF, CR LF and a lone CR each count once. limit is
// the end of the readable bytes, to see whether a CR at the end is followed
// by a LF.
std::int64_t CountLineEnds(const char* b, std::size_t n, const char* limit);

// Reads the reference that starts with the '&' at p, within [p, e).
// Returns its length up to and including the ';' and sets *cp, or returns 0
// when it is not one of the five predefined entities or a numeric reference
// to an XML character; *bad (when bad is not null) then holds the reference
// as written, for the error message.
std::size_t ReadReference(const char* p, const char* e, std::uint32_t* cp, std::string* bad);

// Tags SkipPlainContent has found plain, by their bytes: the same tag met
// again is known by one compare. Kept for one stop set.
struct TagCache {
  static constexpr unsigned kLongest = 31;  // tags of up to 31 bytes are kept
  struct Entry {
    char bytes[32];
    std::uint8_t len = 0;  // the tag is bytes[0, len); 0: empty
    std::int8_t delta = 0;  // +1 start tag, -1 end tag
  };
  Entry entries[32];
  // The entry for the tag at p whose first '>' is p[g].
  static unsigned Slot(const char* p, unsigned g) {
    const std::uint32_t key = static_cast<unsigned char>(p[1]) |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 8 |
                              g << 16;
    return (key * 0x9E3779B1u) >> 27;
  }
};

// Tokenizer::SkipContent's scan of [p, e) (xmlskip.cc): passes over what
// SkipContent describes, counting start tags up and end tags down in *depth
// and end tags in *ended, while 96 bytes are left; returns where it stopped.
const char* SkipPlainContent(const char* p, const char* e, std::uint64_t* depth,
                             std::uint64_t* ended, const NameSet& stop, TagCache* cache);

}  // namespace xmltok
