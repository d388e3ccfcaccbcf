/*
 * SplitWords copies each word that ForEachWord yields into its own string, and IsStopWord looks up
 * a lower-cased word in a fixed list.
 */
#include "input/words.h"

#include <algorithm>

namespace searchbench {

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> out;
  std::string buffer;
  ForEachWord(text, &buffer, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

bool IsStopWord(std::string_view word) {
  static constexpr std::string_view kStopWords[] = {
      "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
      "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
      "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with"};
  // binary_search relies on the list being in ascending byte order; the match is exact, so "The"
  // is not a stop word.
  return std::binary_search(std::begin(kStopWords), std::end(kStopWords), word);
}

}  // namespace searchbench
