/*
 * Keeps an in-memory inverted index over JSON documents. For each term it holds postings, one per
 * document in ascending document number, each with the fields the term occurs in, its count and
 * its delta-coded word places. Put tokenizes the strings of each indexed field (a keyword field
 * contributes its whole value), sorts the occurrences and appends one posting per term. Remove
 * only marks a document dead and counts dead postings per term; it compacts a term once more than
 * half its postings are dead, and renumbers all documents once dead ones outnumber live ones by
 * more than 1024. Field bits, document numbers and the term ids listed in each DocEntry tie these
 * structures together.
 */
#include "textindex.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>

namespace searchserver {

namespace {

// ASCII letters, digits and the underscore count as word bytes, and so does every byte of a
// multibyte UTF-8 character, which keeps non-ASCII letters inside words. Every other byte
// separates words.
bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// True for the three-byte UTF-8 sequence at s[i] when it encodes a CJK
// ideograph or kana.
bool isCjkAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Lead bytes below 0xe3 cannot start U+3040 or above, and those above 0xef start four-byte
  // sequences; i + 2 must also still lie within s.
  if (b0 < 0xe3 || b0 > 0xef || i + 2 >= s.size()) return false;
  const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  if ((b1 & 0xc0) != 0x80 || (b2 & 0xc0) != 0x80) return false;
  // For example, U+4E00 is e4 b8 80, and (4 << 12) | (0x38 << 6) | 0 gives 0x4e00.
  const std::uint32_t cp = ((b0 & 0x0fu) << 12) | ((b1 & 0x3fu) << 6) | (b2 & 0x3fu);
  return (cp >= 0x3040 && cp <= 0x30ff) || (cp >= 0x3400 && cp <= 0x4dbf) || (cp >= 0x4e00 && cp <= 0x9fff) ||
         (cp >= 0xf900 && cp <= 0xfaff);
}

// Calls emit with each token of text in order, passing the caller's word buffer so that one
// allocation serves every token. emit must copy whatever it keeps, since word is overwritten right
// afterwards.
template <class F>
void forEachToken(std::string_view text, std::string& word, F&& emit) {
  word.clear();
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Each CJK character becomes a token of its own and ends any word before it, so a run of three
    // ideographs yields three tokens.
    if (c >= 0x80 && isCjkAt(text, i)) {
      if (!word.empty()) emit(word);
      word.assign(text.substr(i, 3));
      emit(word);
      word.clear();
      i += 3;
    } else if (isWordByte(c)) {
      // Only ASCII uppercase is folded to lowercase; other bytes are kept as they are.
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
    } else {
      if (!word.empty()) emit(word);
      word.clear();
      ++i;
    }
  }
  if (!word.empty()) emit(word);
  word.clear();
}

// The value at path in doc, or nullptr.
const nlohmann::json* valueAt(const nlohmann::json& doc, const std::vector<std::string>& path) {
  // An empty path returns doc itself. A non-object on the way, or a missing member, gives nullptr.
  const nlohmann::json* v = &doc;
  for (const std::string& member : path) {
    if (!v->is_object()) return nullptr;
    const auto it = v->find(member);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

}  // namespace

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  forEachToken(text, word, [&](const std::string& w) { out.push_back(w); });
  return out;
}

std::string KeywordTerm(std::string_view value) {
  // The leading zero byte can never appear in a token, because isWordByte rejects it. This keeps
  // keyword terms apart from text terms in the one dictionary, so a keyword value river never
  // matches the word river.
  std::string t(1, '\0');
  t.append(value);
  return t;
}

bool IsStopWord(std::string_view word) {
  static constexpr std::string_view kStopWords[] = {
      "a",   "an",   "and",  "are",   "as",   "at",   "be",    "but",  "by",   "for",  "if",
      "in",  "into", "is",   "it",    "no",   "not",  "of",    "on",   "or",   "such", "that",
      "the", "their", "then", "there", "these", "they", "this", "to", "was", "will", "with"};
  // binary_search needs kStopWords in byte order, as it is listed here. No stop word is longer
  // than 5 bytes, so longer words skip the search.
  return word.size() <= 5 && std::binary_search(std::begin(kStopWords), std::end(kStopWords), word);
}

// Returns an empty string when the fields are acceptable, otherwise the first reason found.
// Numeric and unindexed fields do not count toward kMaxSearchableFields, just as the constructor
// gives them no bit.
std::string TextIndex::CheckFields(const std::vector<FieldSpec>& fields) {
  int searchable = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name.empty()) return "empty field name";
    if (fields[i].path.empty()) return "field '" + fields[i].name + "' has an empty path";
    for (std::size_t j = 0; j < i; ++j) {
      if (fields[j].name == fields[i].name) return "duplicate field '" + fields[i].name + "'";
    }
    if (fields[i].indexed && fields[i].kind != FieldKind::kNumeric) ++searchable;
  }
  if (searchable > kMaxSearchableFields) {
    return "more than " + std::to_string(kMaxSearchableFields) + " searchable fields";
  }
  return "";
}

TextIndex::TextIndex(std::vector<FieldSpec> fields) : fields_(std::move(fields)), bits_(fields_.size(), 0) {
  int next = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // Each indexed non-numeric field gets the next bit in order and every other field keeps 0. For
    // a text, text, keyword schema the bits are 1, 2 and 4, and textMask_ is 3.
    if (!fields_[i].indexed || fields_[i].kind == FieldKind::kNumeric || next >= kMaxSearchableFields) continue;
    bits_[i] = 1u << next++;
    if (fields_[i].kind == FieldKind::kText) textMask_ |= bits_[i];
  }
}

int TextIndex::FindField(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// Returns the id of term. A new term gets the next id and an empty TermEntry at that same index,
// so ids stay dense and index terms_ directly.
std::uint32_t TextIndex::termId(std::string_view term) {
  if (const auto it = termIds_.find(term); it != termIds_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(terms_.size());
  terms_.emplace_back();
  const auto it = termIds_.emplace(std::string(term), id).first;
  dict_.push_back(&it->first);  // keys of an unordered_map stay where they are
  return id;
}

void TextIndex::Put(const std::string& key, const nlohmann::json& doc, std::shared_ptr<const std::string> source) {
  // Replacing a key first removes its old document, so a key has at most one live number and the
  // new document goes at the end.
  Remove(key);
  // Renumbering before docs_ fills up keeps new document numbers below UINT32_MAX, the value
  // compactTerm reserves for dead documents.
  if (docs_.size() >= UINT32_MAX - 1) renumber();
  const auto docNo = static_cast<std::uint32_t>(docs_.size());

  // Every occurrence as (term id << 32 | key), sorted, then merged per term.
  // The key is the word's place (postings.h), or kNoPlace | slot for a word
  // without one.
  constexpr std::uint32_t kNoPlace = 1u << 31;
  std::vector<std::uint64_t> occ;
  std::string word;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const std::uint32_t bit = bits_[i];
    if (bit == 0) continue;
    const nlohmann::json* v = valueAt(doc, fields_[i].path);
    if (v == nullptr) continue;
    // This is the bit's index. It is stored in each key's low bits and turned back into the field
    // bit when the posting is built.
    const auto slot = static_cast<std::uint32_t>(std::countr_zero(bit));
    auto add = [&](std::string_view term, std::uint32_t key) {
      occ.push_back(static_cast<std::uint64_t>(termId(term)) << 32 | key);
    };
    // A text field may hold one string or an array of strings; values of
    // other types are not indexed. Each string numbers its words afresh, a
    // word further than the last, so no phrase spans two of them.
    std::uint32_t wordNo = 0;
    auto addValue = [&](const nlohmann::json& s) {
      if (!s.is_string()) return;
      const std::string& text = s.get_ref<const std::string&>();
      if (fields_[i].kind == FieldKind::kKeyword) {
        add(KeywordTerm(text), kNoPlace | slot);
        return;
      }
      forEachToken(text, word, [&](const std::string& w) {
        // A stop word is indexed and counted but takes no place and leaves wordNo unchanged. In
        // "delta of the river", delta and river get places 0 and 1, so the phrase "delta river"
        // matches.
        if (IsStopWord(w)) {
          add(w, kNoPlace | slot);
        } else {
          add(w, wordNo * kNextWord + slot);
          if (wordNo < kMaxWordNumber) ++wordNo;
        }
      });
      // After each string, wordNo moves one further, so the array ["river", "delta"] places river
      // at 0 and delta at 2, never side by side.
      if (wordNo < kMaxWordNumber) ++wordNo;
    };
    if (v->is_array()) {
      for (const auto& e : *v) addValue(e);
    } else {
      addValue(*v);
    }
  }
  // Sorting groups the occurrences by term, and within a term puts places in ascending order with
  // the no-place keys last, since kNoPlace is the top bit. The place deltas appended below are
  // therefore never negative.
  std::sort(occ.begin(), occ.end());

  DocEntry entry;
  entry.key = key;
  entry.source = std::move(source);
  // Builds one posting per term. Each is appended with the largest document number so far, which
  // keeps every list sorted, and posAt marks where this document's places start in te.positions.
  for (std::size_t i = 0; i < occ.size();) {
    const auto t = static_cast<std::uint32_t>(occ[i] >> 32);
    TermEntry& te = terms_[t];
    Posting p{docNo, 0, 0, static_cast<std::uint32_t>(te.positions.size())};
    std::uint32_t last = 0;
    for (; i < occ.size() && (occ[i] >> 32) == t; ++i) {
      const auto k = static_cast<std::uint32_t>(occ[i]);
      // Every occurrence adds its field's bit and raises tf by one. Only placed occurrences store
      // a delta, taken from the previous place, or from 0 for the first.
      p.fields |= 1u << (k & kSlotMask);
      ++p.tf;
      if ((k & kNoPlace) == 0) {
        AppendKeyDelta(te.positions, k - last);
        last = k;
      }
    }
    te.postings.push_back(p);
    // Each term id appears once, so Remove can count its posting dead.
    entry.terms.push_back(t);
  }
  entry.terms.shrink_to_fit();
  docs_.push_back(std::move(entry));
  live_.push_back(1);
  byKey_.emplace(key, docNo);
}

bool TextIndex::Remove(std::string_view key) {
  const auto it = byKey_.find(key);
  if (it == byKey_.end()) return false;
  const std::uint32_t docNo = it->second;
  DocEntry& d = docs_[docNo];
  byKey_.erase(it);
  // The document keeps its number and its slot in docs_, so postings that still name it stay
  // valid; compaction checks live_.
  live_[docNo] = 0;
  for (const std::uint32_t t : d.terms) {
    TermEntry& te = terms_[t];
    ++te.dead;
    // A term is compacted once its dead postings exceed half the list: with 5 postings, at the 3rd
    // dead one.
    if (te.dead * 2 > te.postings.size()) compactTerm(te, nullptr);
  }
  d.key = std::string();
  d.source.reset();
  d.terms = std::vector<std::uint32_t>();
  // Renumbers once dead entries exceed live ones by more than 1024: with 1000 live documents, at
  // 2025 dead.
  if (docs_.size() - byKey_.size() > byKey_.size() + 1024) renumber();
  return true;
}

// Drops the postings of dead documents with their places; with newNo, the
// others take their documents' new numbers and the dead are those numbered
// UINT32_MAX there.
void TextIndex::compactTerm(TermEntry& t, const std::vector<std::uint32_t>* newNo) {
  std::size_t kept = 0, keptBytes = 0;
  for (std::size_t i = 0; i < t.postings.size(); ++i) {
    Posting p = t.postings[i];
    const bool live = newNo != nullptr ? (*newNo)[p.doc] != UINT32_MAX : live_[p.doc] != 0;
    if (!live) continue;
    // Read before postings[kept] is written: kept <= i < i + 1.
    const std::size_t end = i + 1 < t.postings.size() ? t.postings[i + 1].posAt : t.positions.size();
    // A posting's places run from its posAt to the next posting's posAt, or to the end of
    // positions for the last posting.
    const std::size_t n = end - p.posAt;
    // Live postings slide down in order together with their place bytes. memmove is used because
    // the source and destination ranges can overlap.
    if (n != 0 && keptBytes != p.posAt) std::memmove(&t.positions[keptBytes], &t.positions[p.posAt], n);
    p.posAt = static_cast<std::uint32_t>(keptBytes);
    keptBytes += n;
    if (newNo != nullptr) p.doc = (*newNo)[p.doc];
    t.postings[kept++] = p;
  }
  t.postings.resize(kept);
  t.positions.resize(keptBytes);
  // Capacity is given back only when it is well over twice what is used, so a term that shrinks a
  // little is not reallocated.
  if (t.postings.capacity() > 2 * t.postings.size() + 16) t.postings.shrink_to_fit();
  if (t.positions.capacity() > 2 * t.positions.size() + 64) t.positions.shrink_to_fit();
  t.dead = 0;
}

// Gives the live documents the numbers 0..n-1 in their present order, which
// keeps every posting list sorted, and forgets the dead ones.
void TextIndex::renumber() {
  // Dead documents map to UINT32_MAX, which compactTerm treats as dead.
  std::vector<std::uint32_t> newNo(docs_.size(), UINT32_MAX);
  std::vector<DocEntry> live;
  live.reserve(byKey_.size());
  for (std::size_t i = 0; i < docs_.size(); ++i) {
    if (!live_[i]) continue;
    newNo[i] = static_cast<std::uint32_t>(live.size());
    live.push_back(std::move(docs_[i]));
  }
  for (TermEntry& t : terms_) compactTerm(t, &newNo);
  docs_ = std::move(live);
  live_.assign(docs_.size(), 1);
  // byKey_ names only live documents, so each number it holds maps to a real new one.
  for (auto& [key, no] : byKey_) no = newNo[no];
}

// Returns the live keys in document-number order, which differs from insertion order once a key
// has been replaced.
std::vector<std::string> TextIndex::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(byKey_.size());
  for (std::size_t i = 0; i < docs_.size(); ++i) {
    if (live_[i]) keys.push_back(docs_[i].key);
  }
  return keys;
}

}  // namespace searchserver
