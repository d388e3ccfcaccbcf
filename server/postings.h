// The posting lists of the inverted index (TextIndex): for each term, the
// documents that hold it in increasing document number, and where in each
// of them it stands.
//
// A word's place is one number, its key: the word's number within its field
// times kNextWord, plus the field's slot (its bit number in query masks). Two
// words stand side by side in one field exactly when their keys differ by
// kNextWord. The keys of a posting are ascending and kept as LEB128 deltas in
// the term's byte array, from the posting's posAt up to the next posting's.
//
//   TermPostings t;  ... filled by TextIndex::Put ...
//   for (PositionReader r = t.Positions(i); r.Next();) use(r.Key());
//
// Plain data: safe to read from many threads while nothing writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace searchserver {

inline constexpr std::uint32_t kNextWord = 32;  // one word further, same field
inline constexpr std::uint32_t kSlotMask = kNextWord - 1;
// Word numbers beyond this share it: a field of 64 million words is not
// searched for phrases past that point.
inline constexpr std::uint32_t kMaxWordNumber = (1u << 26) - 1;

struct Posting {
  std::uint32_t doc;
  std::uint32_t fields;  // the fields holding the term in this document
  std::uint32_t tf;      // how often, over all those fields
  std::uint32_t posAt;   // where its keys start in TermPostings::positions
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

struct TermPostings {
  std::vector<Posting> postings;
  std::vector<std::uint8_t> positions;
  std::uint32_t dead = 0;  // postings of removed documents still in the list

  // The keys of postings[i]. A posting may have none: stop words and keyword
  // values have no place that a phrase could ask for.
  PositionReader Positions(std::size_t i) const {
    const std::size_t end = i + 1 < postings.size() ? postings[i + 1].posAt : positions.size();
    return {positions.data() + postings[i].posAt, positions.data() + end};
  }
};

// Appends delta to a key sequence.
inline void AppendKeyDelta(std::vector<std::uint8_t>& out, std::uint32_t delta) {
  while (delta >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(delta | 0x80));
    delta >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(delta));
}

}  // namespace searchserver
