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
//   std::string scratch;
//   ForEachWord(abstract, &scratch, [&](std::string_view w) { Count(w); });
//   SplitWords("Hello, World")  // {"hello", "world"}
//
// Pure functions: safe on any number of threads, each with its own scratch.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace searchbench {

namespace words_internal {

// Byte classes: 0 separates words, 1 goes into a word as it is, 2 is an
// upper-case ASCII letter, 3 may begin a CJK character (0xE3-0xEF), 4 is
// any other non-ASCII byte.
constexpr std::array<unsigned char, 256> MakeByteClass() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      t[c] = 1;
    } else if (c >= 'A' && c <= 'Z') {
      t[c] = 2;
    } else if (c >= 0xE3 && c <= 0xEF) {
      t[c] = 3;
    } else if (c >= 0x80) {
      t[c] = 4;
    }
  }
  return t;
}
inline constexpr std::array<unsigned char, 256> kByteClass = MakeByteClass();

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

}  // namespace words_internal

// Calls emit(std::string_view word) for each word of text, in order. A word
// with no upper-case letter is a view into text; one with is lower-cased
// into *scratch, valid until the next call of emit.
template <class Emit>
void ForEachWord(std::string_view text, std::string* scratch, Emit&& emit) {
  using words_internal::kByteClass;
  const std::size_t n = text.size();
  std::size_t start = 0;  // where the current word began
  bool upper = false;     // the current word holds an upper-case letter
  auto flush = [&](std::size_t end) {
    if (end == start) return;
    const std::string_view w = text.substr(start, end - start);
    if (!upper) {
      emit(w);
      return;
    }
    scratch->assign(w);
    for (char& c : *scratch)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    emit(std::string_view(*scratch));
    upper = false;
  };
  for (std::size_t i = 0; i < n; ++i) {
    switch (kByteClass[static_cast<unsigned char>(text[i])]) {
      case 0:
        flush(i);
        start = i + 1;
        break;
      case 2:
        upper = true;
        break;
      case 3:
        if (words_internal::CjkAt(text, i)) {
          flush(i);
          start = i;
          flush(i + 3);
          start = i + 3;
          i += 2;
        }
        break;
      default:
        break;
    }
  }
  flush(n);
}

// The words of text, each as its own string.
std::vector<std::string> SplitWords(std::string_view text);

// Whether word (already lower-cased) is one of the engines' default English
// stop words: a, an, and, are, as, at, be, but, by, for, if, in, into, is,
// it, no, not, of, on, or, such, that, the, their, then, there, these, they,
// this, to, was, will, with. Engines leave them out of their indexes.
bool IsStopWord(std::string_view word);

}  // namespace searchbench
