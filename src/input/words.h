// words.h: the words of a text as the search engines index it, and their
// default English stop words.
//
// A word is a run of ASCII letters, digits, '_' and non-ASCII bytes, its
// ASCII letters lower-cased; every other byte separates words. A CJK
// ideograph or kana (U+3040-U+30FF, U+3400-U+4DBF, U+4E00-U+9FFF,
// U+F900-U+FAFF, three bytes of UTF-8) is a word of its own, since such
// text has no blanks between words. The reference server splits the
// documents it indexes the same way; its tests and ours hold the two to
// one table of texts.
//
//   std::string buffer;
//   ForEachWord(abstract, &buffer, [&](std::string_view w) { Count(w); });
//   SplitWords("Hello, World")  // {"hello", "world"}
//
// Pure functions: safe on any number of threads, each with its own buffer.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace searchbench {

namespace words_internal {

// Per byte: its class (low bits: 0 separates words, 1 goes into a word,
// 3 may begin a CJK character, 0xE3-0xEF) and, above, the byte a word
// holds for it (ASCII letters lower-cased).
struct ByteRule {
  unsigned char kind;
  char lower;
};
constexpr std::array<ByteRule, 256> MakeByteRules() {
  std::array<ByteRule, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c >= 0x80;
    t[c].kind = !word ? 0 : (c >= 0xE3 && c <= 0xEF) ? 3 : 1;
    t[c].lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}
inline constexpr std::array<ByteRule, 256> kByteRules = MakeByteRules();

// Whether the three bytes at s[i] are a CJK ideograph or kana in UTF-8;
// s[i] is 0xE3-0xEF.
inline bool CjkAt(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size()) return false;
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
  const unsigned cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
  return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

#if defined(__SSE2__)
// Of the 16 bytes at in: how many, from the first, are ASCII letters,
// digits or '_'; writes all 16 to out with ASCII letters lower-cased.
inline std::size_t PlainRun(const char* in, char* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  // Signed compares: bytes from 0x80 up are negative and fail each range.
  auto within = [&v](char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  const __m128i upper = within('A', 'Z');
  const __m128i plain =
      _mm_or_si128(_mm_or_si128(within('a', 'z'), upper),
                   _mm_or_si128(within('0', '9'), _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(plain));
  return static_cast<std::size_t>(__builtin_ctz(~mask));  // bit 16 of ~mask is set
}
#endif

}  // namespace words_internal

// While emit runs, this many bytes from the start of the word it was
// handed may be read (the word's, then others' or padding).
inline constexpr std::size_t kWordSlack = 16;

// Calls emit(std::string_view word) for each word of text, in order. The
// words are appended one after another, lower-cased, to *buffer, and each
// view handed over is of its bytes there, valid (with those before it)
// until *buffer is next changed. On return *buffer holds what it held and
// the words' bytes after it, nothing more.
template <class Emit>
void ForEachWord(std::string_view text, std::string* buffer, Emit&& emit) {
  using words_internal::kByteRules;
  const std::size_t base = buffer->size();
  buffer->resize(base + text.size() + kWordSlack);
  char* const out = buffer->data();
  const char* const in = text.data();
  const std::size_t n = text.size();
  std::size_t start = base, end = base;  // the current word: out[start, end)
  for (std::size_t i = 0; i < n;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while they are ASCII letters, digits and
    // '_': copied lower-cased in one store (the bytes past the run are
    // written over later, or lie in the slack).
    if (i + 16 <= n) {
      const std::size_t run = words_internal::PlainRun(in + i, out + end);
      i += run;
      end += run;
      if (run == 16) continue;
    }
#endif
    const words_internal::ByteRule rule = kByteRules[static_cast<unsigned char>(in[i])];
    if (rule.kind == 1 || (rule.kind == 3 && !words_internal::CjkAt(text, i))) {
      out[end++] = rule.lower;
      ++i;
      continue;
    }
    if (end != start) emit(std::string_view(out + start, end - start));
    start = end;
    if (rule.kind == 3) {  // a CJK character: a word of its own
      out[end++] = in[i];
      out[end++] = in[i + 1];
      out[end++] = in[i + 2];
      emit(std::string_view(out + start, 3));
      start = end;
      i += 3;
    } else {
      ++i;
    }
  }
  if (end != start) emit(std::string_view(out + start, end - start));
  buffer->resize(end);
}

// The words of text, each as its own string.
std::vector<std::string> SplitWords(std::string_view text);

// Whether word (already lower-cased) is one of the engines' default English
// stop words: a, an, and, are, as, at, be, but, by, for, if, in, into, is,
// it, no, not, of, on, or, such, that, the, their, then, there, these, they,
// this, to, was, will, with. Engines leave them out of their indexes.
bool IsStopWord(std::string_view word);

}  // namespace searchbench
