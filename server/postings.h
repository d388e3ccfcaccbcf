// The posting lists of the inverted index (TextIndex): for each term, the
// documents that hold it in increasing document number, and where in each
// of them it stands.
//
// A word's place is one number, its key: the word's number within its field
// times kNextWord, plus the field's slot (its bit number in query masks). Two
// words stand side by side in one field exactly when their keys differ by
// kNextWord. The keys of a posting are ascending and kept as LEB128 deltas
// after those of the postings before it, in one byte array per term. A term
// either has a key for each of its occurrences (tf keys a posting) or none at
// all: stop words and keyword values have no place a phrase could ask for.
// Where the keys of every kKeyBlock-th posting start is kept, so that finding
// those of one posting reads at most kKeyBlock - 1 others; a posting costs
// 12 bytes, and its keys about 1.5 bytes each.
//
//   TermPostings t;
//   t.Add({doc, fields, 2});                 // then its two keys:
//   AppendKeyDelta(t.positions, k1);
//   AppendKeyDelta(t.positions, k2 - k1);
//   for (PositionReader r = t.Positions(i); r.Next();) use(r.Key());
//
// Plain data: safe to read from many threads while nothing writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace searchserver {

inline constexpr std::uint32_t kNextWord = 32;  // one word further, same field
inline constexpr std::uint32_t kSlotMask = kNextWord - 1;
// Word numbers beyond this share it: a field of 64 million words is not
// searched for phrases past that point.
inline constexpr std::uint32_t kMaxWordNumber = (1u << 26) - 1;

inline constexpr std::size_t kKeyBlock = 16;

struct Posting {
  std::uint32_t doc;
  std::uint32_t fields;  // the fields holding the term in this document
  std::uint32_t tf;      // how often, over all those fields
};

// Reads the keys of one posting, in ascending order.
class PositionReader {
 public:
  PositionReader(const std::uint8_t* at, const std::uint8_t* end) : at_(at), end_(end) {}
  // Moves to the next key; false when there is none.
  bool Next() {
    if (at_ == end_) return false;
    std::uint32_t delta = 0;
    for (int shift = 0; at_ != end_; shift += 7) {
      const std::uint8_t b = *at_++;
      delta |= static_cast<std::uint32_t>(b & 0x7f) << shift;
      if (b < 0x80) break;
    }
    key_ += delta;
    return true;
  }
  std::uint32_t Key() const { return key_; }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
  std::uint32_t key_ = 0;
};

// Past n keys from at.
inline const std::uint8_t* SkipKeys(const std::uint8_t* at, std::uint32_t n) {
  for (; n > 0; --n) {
    while (*at++ & 0x80) {
    }
  }
  return at;
}

struct TermPostings {
  std::vector<Posting> postings;
  // Every posting's keys, in posting order. A string keeps up to 15 bytes in
  // place, and most terms have no more.
  std::string positions;
  // Where the keys of postings[b * kKeyBlock] start, for b = 1, 2, ...: only
  // lists past one block have it, and most terms are rarer than that.
  std::unique_ptr<std::vector<std::uint32_t>> blockAt;
  std::uint32_t dead = 0;  // postings of removed documents still in the list

  // Appends p; its keys, if the term has any, are appended next.
  void Add(const Posting& p) {
    if (!postings.empty() && postings.size() % kKeyBlock == 0) {
      if (!blockAt) blockAt = std::make_unique<std::vector<std::uint32_t>>();
      blockAt->push_back(static_cast<std::uint32_t>(positions.size()));
    }
    postings.push_back(p);
  }
  // The keys of postings[i]; none for a term without places.
  PositionReader Positions(std::size_t i) const {
    if (positions.empty()) return {nullptr, nullptr};
    const std::size_t block = i / kKeyBlock;
    const auto* at = reinterpret_cast<const std::uint8_t*>(positions.data()) +
                     (block == 0 ? 0 : (*blockAt)[block - 1]);
    for (std::size_t j = block * kKeyBlock; j < i; ++j) at = SkipKeys(at, postings[j].tf);
    return {at, SkipKeys(at, postings[i].tf)};
  }
};

// Appends delta to a key sequence.
inline void AppendKeyDelta(std::string& out, std::uint32_t delta) {
  char bytes[5];
  std::size_t n = 0;
  for (; delta >= 0x80; delta >>= 7) bytes[n++] = static_cast<char>(delta | 0x80);
  bytes[n++] = static_cast<char>(delta);
  out.append(bytes, n);
}

}  // namespace searchserver
