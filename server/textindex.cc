#include "textindex.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <queue>

namespace searchserver {

namespace {

bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// True for the three-byte UTF-8 sequence at s[i] when it encodes a CJK
// ideograph or kana.
bool isCjkAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0xe3 || b0 > 0xef || i + 2 >= s.size()) return false;
  const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  if ((b1 & 0xc0) != 0x80 || (b2 & 0xc0) != 0x80) return false;
  const std::uint32_t cp = ((b0 & 0x0fu) << 12) | ((b1 & 0x3fu) << 6) | (b2 & 0x3fu);
  return (cp >= 0x3040 && cp <= 0x30ff) || (cp >= 0x3400 && cp <= 0x4dbf) || (cp >= 0x4e00 && cp <= 0x9fff) ||
         (cp >= 0xf900 && cp <= 0xfaff);
}

template <class F>
void forEachToken(std::string_view text, std::string& word, F&& emit) {
  word.clear();
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 && isCjkAt(text, i)) {
      if (!word.empty()) emit(word);
      word.assign(text.substr(i, 3));
      emit(word);
      word.clear();
      i += 3;
    } else if (isWordByte(c)) {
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
  std::string t(1, '\0');
  t.append(value);
  return t;
}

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

std::uint32_t TextIndex::termId(std::string_view term) {
  if (const auto it = termIds_.find(term); it != termIds_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(terms_.size());
  terms_.emplace_back();
  termIds_.emplace(std::string(term), id);
  return id;
}

void TextIndex::Put(const std::string& key, const nlohmann::json& doc, std::shared_ptr<const std::string> source) {
  Remove(key);
  if (docs_.size() >= UINT32_MAX - 1) renumber();
  const auto docNo = static_cast<std::uint32_t>(docs_.size());

  // (term id, field bit) for every occurrence, then merged per term.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> occ;
  std::string word;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const std::uint32_t bit = bits_[i];
    if (bit == 0) continue;
    const nlohmann::json* v = valueAt(doc, fields_[i].path);
    if (v == nullptr) continue;
    // A text field may hold one string or an array of strings; values of
    // other types are not indexed.
    auto addValue = [&](const nlohmann::json& s) {
      if (!s.is_string()) return;
      const std::string& text = s.get_ref<const std::string&>();
      if (fields_[i].kind == FieldKind::kKeyword) {
        occ.emplace_back(termId(KeywordTerm(text)), bit);
      } else {
        forEachToken(text, word, [&](const std::string& w) { occ.emplace_back(termId(w), bit); });
      }
    };
    if (v->is_array()) {
      for (const auto& e : *v) addValue(e);
    } else {
      addValue(*v);
    }
  }
  std::sort(occ.begin(), occ.end());

  DocEntry entry;
  entry.key = key;
  entry.source = std::move(source);
  for (std::size_t i = 0; i < occ.size();) {
    Posting p{docNo, 0, 0};
    const std::uint32_t t = occ[i].first;
    for (; i < occ.size() && occ[i].first == t; ++i) {
      p.fields |= occ[i].second;
      ++p.tf;
    }
    terms_[t].postings.push_back(p);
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
  live_[docNo] = 0;
  for (const std::uint32_t t : d.terms) {
    TermEntry& te = terms_[t];
    ++te.dead;
    if (te.dead * 2 > te.postings.size()) compactTerm(te);
  }
  d.key = std::string();
  d.source.reset();
  d.terms = std::vector<std::uint32_t>();
  if (docs_.size() - byKey_.size() > byKey_.size() + 1024) renumber();
  return true;
}

void TextIndex::compactTerm(TermEntry& t) {
  std::erase_if(t.postings, [&](const Posting& p) { return !live_[p.doc]; });
  if (t.postings.capacity() > 2 * t.postings.size() + 16) t.postings.shrink_to_fit();
  t.dead = 0;
}

// Gives the live documents the numbers 0..n-1 in their present order, which
// keeps every posting list sorted, and forgets the dead ones.
void TextIndex::renumber() {
  std::vector<std::uint32_t> newNo(docs_.size(), UINT32_MAX);
  std::vector<DocEntry> live;
  live.reserve(byKey_.size());
  for (std::size_t i = 0; i < docs_.size(); ++i) {
    if (!live_[i]) continue;
    newNo[i] = static_cast<std::uint32_t>(live.size());
    live.push_back(std::move(docs_[i]));
  }
  for (TermEntry& t : terms_) {
    std::erase_if(t.postings, [&](const Posting& p) { return newNo[p.doc] == UINT32_MAX; });
    for (Posting& p : t.postings) p.doc = newNo[p.doc];
    t.dead = 0;
  }
  docs_ = std::move(live);
  live_.assign(docs_.size(), 1);
  for (auto& [key, no] : byKey_) no = newNo[no];
}

std::vector<std::string> TextIndex::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(byKey_.size());
  for (std::size_t i = 0; i < docs_.size(); ++i) {
    if (live_[i]) keys.push_back(docs_[i].key);
  }
  return keys;
}

TextIndex::Result TextIndex::Search(const std::vector<QueryTerm>& query, std::size_t offset,
                                    std::size_t limit) const {
  Result result;
  if (query.empty()) return result;
  struct Cursor {
    const std::vector<Posting>* list;
    std::uint32_t fields;
    double idf;
    bool hasDead;  // whether postings of removed documents must be skipped
    std::size_t at = 0;
  };
  std::vector<Cursor> cursors;
  cursors.reserve(query.size());
  const double n = static_cast<double>(byKey_.size());
  for (const QueryTerm& q : query) {
    const auto it = termIds_.find(q.term);
    if (it == termIds_.end() || q.fields == 0) return result;
    const TermEntry& t = terms_[it->second];
    if (t.postings.size() == t.dead) return result;
    const double df = static_cast<double>(t.postings.size() - t.dead);
    cursors.push_back({&t.postings, q.fields, std::log(1.0 + n / df), t.dead > 0});
  }
  std::sort(cursors.begin(), cursors.end(),
            [](const Cursor& a, const Cursor& b) { return a.list->size() < b.list->size(); });

  // The best `keep` matches so far, the worst of them on top. Better means a
  // higher score, then an older document.
  const std::size_t keep = offset + limit;
  using Scored = std::pair<double, std::uint32_t>;
  auto better = [](const Scored& a, const Scored& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  std::vector<Scored> store;
  store.reserve(std::min(keep, cursors[0].list->size()) + 1);
  std::priority_queue<Scored, std::vector<Scored>, decltype(better)> best(better, std::move(store));

  Cursor& lead = cursors[0];
  for (const Posting& p : *lead.list) {
    // Only the lead list needs the liveness check: the other lists are
    // probed for a document already known to be live.
    if ((p.fields & lead.fields) == 0 || (lead.hasDead && !live_[p.doc])) continue;
    double score = p.tf * lead.idf;
    bool all = true;
    for (std::size_t c = 1; c < cursors.size() && all; ++c) {
      Cursor& cur = cursors[c];
      const std::vector<Posting>& list = *cur.list;
      // Gallop forward from the cursor, then binary search the last step:
      // candidates only grow, so each list is walked at most once.
      std::size_t lo = cur.at, step = 1, hi = lo;
      while (hi < list.size() && list[hi].doc < p.doc) {
        lo = hi + 1;
        hi += step;
        step *= 2;
      }
      hi = std::min(hi, list.size());
      const auto found = std::lower_bound(list.begin() + lo, list.begin() + hi, p.doc,
                                          [](const Posting& x, std::uint32_t d) { return x.doc < d; });
      cur.at = static_cast<std::size_t>(found - list.begin());
      if (found == list.end() || found->doc != p.doc || (found->fields & cur.fields) == 0) {
        all = false;
      } else {
        score += found->tf * cur.idf;
      }
    }
    if (!all) continue;
    ++result.total;
    if (keep == 0) continue;
    if (best.size() < keep) {
      best.emplace(score, p.doc);
    } else if (better(Scored{score, p.doc}, best.top())) {
      best.pop();
      best.emplace(score, p.doc);
    }
  }
  std::vector<Scored> ranked;
  ranked.reserve(best.size());
  while (!best.empty()) {
    ranked.push_back(best.top());
    best.pop();
  }
  // Popped worst first; hand out best first, skipping the first `offset`.
  // The hits lie scattered in memory: ask for all of them before reading any,
  // so that their cache misses overlap instead of queueing.
  const std::size_t shown = ranked.size() > offset ? ranked.size() - offset : 0;
  for (std::size_t i = 0; i < shown; ++i) __builtin_prefetch(&docs_[ranked[i].second]);
  result.hits.reserve(shown);
  for (std::size_t i = shown; i-- > 0;) {
    const DocEntry& d = docs_[ranked[i].second];
    result.hits.push_back({&d.key, d.source.get()});
    __builtin_prefetch(d.key.data());
    __builtin_prefetch(d.source->data());
  }
  return result;
}

}  // namespace searchserver
