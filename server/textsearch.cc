// Searches of a TextIndex. A list of required terms walks its posting lists
// directly; a query tree becomes a tree of document streams, each yielding
// the documents its node matches in increasing document number, so that an
// intersection probes its other parts only at the documents its rarest part
// holds.
#include <algorithm>
#include <cmath>
#include <memory>
#include <queue>

#include "textindex.h"

namespace searchserver {

using Scored = std::pair<double, std::uint32_t>;

namespace {

constexpr std::uint32_t kEnd = UINT32_MAX;

// A higher score, then an older document.
bool better(const Scored& a, const Scored& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); }

// The best `keep` of the matches offered.
class TopMatches {
 public:
  TopMatches(std::size_t keep, std::size_t expected) : keep_(keep) {
    std::vector<Scored> store;
    store.reserve(std::min(keep, expected) + 1);
    best_ = Heap(Better(), std::move(store));
  }
  void Offer(double score, std::uint32_t doc) {
    if (best_.size() < keep_) {
      best_.emplace(score, doc);
    } else if (keep_ != 0 && better(Scored{score, doc}, best_.top())) {
      best_.pop();
      best_.emplace(score, doc);
    }
  }
  std::vector<Scored> WorstFirst() {
    std::vector<Scored> ranked;
    ranked.reserve(best_.size());
    while (!best_.empty()) {
      ranked.push_back(best_.top());
      best_.pop();
    }
    return ranked;
  }

 private:
  struct Better {
    bool operator()(const Scored& a, const Scored& b) const { return better(a, b); }
  };
  // The worst of the best on top.
  using Heap = std::priority_queue<Scored, std::vector<Scored>, Better>;
  std::size_t keep_;
  Heap best_;
};

}  // namespace

// The documents a query node matches, in increasing document number.
class DocStream {
 public:
  virtual ~DocStream() = default;
  // At most how many documents it yields; orders the parts of an intersection.
  virtual std::size_t Cost() const = 0;
  // Moves to the first document at or after target that it holds and returns
  // it, kEnd when there is none. Targets never go back, so a stream already
  // at or past target stays where it is.
  virtual std::uint32_t Seek(std::uint32_t target) = 0;
  // The score of the document Seek last returned.
  virtual double Score() const = 0;
};

namespace {

using StreamPtr = std::unique_ptr<DocStream>;

// One term's postings in some fields, live documents only.
class TermStream final : public DocStream {
 public:
  TermStream(const TermPostings& t, std::uint32_t fields, double idf, const std::vector<std::uint8_t>& live)
      : t_(t), fields_(fields), idf_(idf), live_(t.dead > 0 ? live.data() : nullptr) {
    settle();
  }
  std::size_t Cost() const override { return t_.postings.size() - t_.dead; }
  std::uint32_t Seek(std::uint32_t target) override {
    if (doc_ >= target) return doc_;
    // Gallop forward, then binary search the last step.
    const std::vector<Posting>& list = t_.postings;
    std::size_t lo = at_, step = 1, hi = lo;
    while (hi < list.size() && list[hi].doc < target) {
      lo = hi + 1;
      hi += step;
      step *= 2;
    }
    hi = std::min(hi, list.size());
    at_ = static_cast<std::size_t>(
        std::lower_bound(list.begin() + lo, list.begin() + hi, target,
                         [](const Posting& x, std::uint32_t d) { return x.doc < d; }) -
        list.begin());
    settle();
    return doc_;
  }
  double Score() const override { return t_.postings[at_].tf * idf_; }
  PositionReader Positions() const { return t_.Positions(at_); }

 private:
  // Skips postings outside the fields or of removed documents.
  void settle() {
    const std::vector<Posting>& list = t_.postings;
    while (at_ < list.size() && ((list[at_].fields & fields_) == 0 || (live_ != nullptr && !live_[list[at_].doc]))) {
      ++at_;
    }
    doc_ = at_ < list.size() ? list[at_].doc : kEnd;
  }

  const TermPostings& t_;
  std::uint32_t fields_;
  double idf_;
  const std::uint8_t* live_;  // null when the list has no dead postings
  std::size_t at_ = 0;
  std::uint32_t doc_ = 0;
};

// Every live document: what a negation is taken from when nothing else is.
class AllStream final : public DocStream {
 public:
  AllStream(const std::vector<std::uint8_t>& live, std::size_t liveCount)
      : live_(live), count_(liveCount), doc_(from(0)) {}
  std::size_t Cost() const override { return count_; }
  std::uint32_t Seek(std::uint32_t target) override { return doc_ >= target ? doc_ : (doc_ = from(target)); }
  double Score() const override { return 0; }

 private:
  std::uint32_t from(std::size_t d) const {
    while (d < live_.size() && !live_[d]) ++d;
    return d < live_.size() ? static_cast<std::uint32_t>(d) : kEnd;
  }

  const std::vector<std::uint8_t>& live_;
  std::size_t count_;
  std::uint32_t doc_;
};

// Documents in every part and in no excluded stream. parts is not empty and
// ordered by cost, the rarest first: it leads, the others are probed.
class AndStream final : public DocStream {
 public:
  AndStream(std::vector<StreamPtr> parts, std::vector<StreamPtr> excluded)
      : parts_(std::move(parts)), excluded_(std::move(excluded)) {}
  std::size_t Cost() const override { return parts_[0]->Cost(); }
  std::uint32_t Seek(std::uint32_t target) override {
    for (;;) {
      const std::uint32_t d = parts_[0]->Seek(target);
      if (d == kEnd) return kEnd;
      target = d;
      for (std::size_t i = 1; i < parts_.size() && target == d; ++i) target = parts_[i]->Seek(d);
      if (target != d) continue;  // the next candidate is where the probe landed
      if (std::none_of(excluded_.begin(), excluded_.end(), [d](const StreamPtr& x) { return x->Seek(d) == d; })) {
        return d;
      }
      target = d + 1;
    }
  }
  double Score() const override {
    double s = 0;
    for (const StreamPtr& p : parts_) s += p->Score();
    return s;
  }

 private:
  std::vector<StreamPtr> parts_;
  std::vector<StreamPtr> excluded_;
};

// Documents in any part; a min-heap of the parts by their next document.
class OrStream final : public DocStream {
 public:
  explicit OrStream(std::vector<StreamPtr> parts) : parts_(std::move(parts)) {
    for (std::size_t i = 0; i < parts_.size(); ++i) heap_.emplace_back(parts_[i]->Seek(0), i);
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
  std::size_t Cost() const override {
    std::size_t c = 0;
    for (const StreamPtr& p : parts_) c += p->Cost();
    return c;
  }
  std::uint32_t Seek(std::uint32_t target) override {
    while (heap_.front().first < target) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      heap_.back().first = parts_[heap_.back().second]->Seek(target);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    return heap_.front().first;
  }
  double Score() const override { return scoreFrom(0, heap_.front().first); }

 private:
  // The sum over the parts at document d: the heap entry i and whichever of
  // the entries below it hold d.
  double scoreFrom(std::size_t i, std::uint32_t d) const {
    if (i >= heap_.size() || heap_[i].first != d) return 0;
    return parts_[heap_[i].second]->Score() + scoreFrom(2 * i + 1, d) + scoreFrom(2 * i + 2, d);
  }

  std::vector<StreamPtr> parts_;
  std::vector<std::pair<std::uint32_t, std::size_t>> heap_;  // (document, part)
};

// Documents where the words stand side by side in this order, in one of the
// fields.
class PhraseStream final : public DocStream {
 public:
  PhraseStream(std::vector<std::unique_ptr<TermStream>> words, std::uint32_t fields)
      : words_(std::move(words)), fields_(fields) {
    for (std::size_t i = 0; i < words_.size(); ++i) order_.push_back(i);
    std::sort(order_.begin(), order_.end(),
              [&](std::size_t a, std::size_t b) { return words_[a]->Cost() < words_[b]->Cost(); });
  }
  std::size_t Cost() const override { return words_[order_[0]]->Cost(); }
  std::uint32_t Seek(std::uint32_t target) override {
    for (;;) {
      const std::uint32_t d = words_[order_[0]]->Seek(target);
      if (d == kEnd) return kEnd;
      target = d;
      for (std::size_t i = 1; i < order_.size() && target == d; ++i) target = words_[order_[i]]->Seek(d);
      if (target != d) continue;
      if (sideBySide()) return d;
      target = d + 1;
    }
  }
  double Score() const override {
    double s = 0;
    for (const auto& w : words_) s += w->Score();
    return s;
  }

 private:
  // Whether the current document has the words in a row: the places of the
  // first word in the fields asked for, kept while each next word stands one
  // place further.
  bool sideBySide() {
    at_.clear();
    for (PositionReader r = words_[0]->Positions(); r.Next();) {
      if ((fields_ >> (r.Key() & kSlotMask)) & 1) at_.push_back(r.Key());
    }
    for (std::size_t w = 1; w < words_.size() && !at_.empty(); ++w) {
      PositionReader r = words_[w]->Positions();
      bool more = r.Next();
      std::size_t kept = 0;
      for (const std::uint32_t key : at_) {
        const std::uint32_t want = key + kNextWord;
        while (more && r.Key() < want) more = r.Next();
        if (!more) break;
        if (r.Key() == want) at_[kept++] = want;
      }
      at_.resize(kept);
    }
    return !at_.empty();
  }

  std::vector<std::unique_ptr<TermStream>> words_;  // in phrase order
  std::vector<std::size_t> order_;                  // rarest first
  std::uint32_t fields_;
  std::vector<std::uint32_t> at_;
};

}  // namespace

const TextIndex::TermEntry* TextIndex::liveTerm(std::string_view term) const {
  const auto it = termIds_.find(term);
  if (it == termIds_.end()) return nullptr;
  const TermEntry& t = terms_[it->second];
  return t.postings.size() > t.dead ? &t : nullptr;
}

double TextIndex::idf(const TermEntry& t) const {
  return std::log(1.0 + static_cast<double>(byKey_.size()) / static_cast<double>(t.postings.size() - t.dead));
}

std::vector<const TextIndex::TermEntry*> TextIndex::expandPrefix(std::string_view prefix) const {
  const auto less = [](const std::string* a, const std::string* b) { return *a < *b; };
  if (dict_.size() - dictSorted_ > std::max<std::size_t>(1024, dictSorted_ / 64)) {
    std::sort(dict_.begin() + static_cast<std::ptrdiff_t>(dictSorted_), dict_.end(), less);
    std::inplace_merge(dict_.begin(), dict_.begin() + static_cast<std::ptrdiff_t>(dictSorted_), dict_.end(), less);
    dictSorted_ = dict_.size();
  }
  // The sorted part's first kMaxPrefixTerms live terms, and every match in
  // the rest; the first kMaxPrefixTerms of them all are the answer.
  std::vector<std::pair<const std::string*, const TermEntry*>> found;
  const auto sortedEnd = dict_.begin() + static_cast<std::ptrdiff_t>(dictSorted_);
  std::size_t live = 0;
  for (auto it = std::lower_bound(dict_.begin(), sortedEnd, prefix,
                                  [](const std::string* s, std::string_view p) { return std::string_view(*s) < p; });
       it != sortedEnd && (*it)->starts_with(prefix) && live < kMaxPrefixTerms; ++it) {
    if (const TermEntry* t = liveTerm(**it)) {
      found.emplace_back(*it, t);
      ++live;
    }
  }
  for (auto it = sortedEnd; it != dict_.end(); ++it) {
    if (!(*it)->starts_with(prefix)) continue;
    if (const TermEntry* t = liveTerm(**it)) found.emplace_back(*it, t);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::vector<const TermEntry*> terms;
  for (std::size_t i = 0; i < found.size() && i < kMaxPrefixTerms; ++i) terms.push_back(found[i].second);
  return terms;
}

std::unique_ptr<DocStream> TextIndex::plan(const QueryNode& n) const {
  using Kind = QueryNode::Kind;
  switch (n.kind) {
    case Kind::kTerm: {
      const TermEntry* t = n.fields != 0 ? liveTerm(n.words[0]) : nullptr;
      if (t == nullptr) return nullptr;
      return std::make_unique<TermStream>(*t, n.fields, idf(*t), live_);
    }
    case Kind::kPrefix: {
      if (n.fields == 0) return nullptr;
      std::vector<StreamPtr> parts;
      for (const TermEntry* t : expandPrefix(n.words[0])) {
        parts.push_back(std::make_unique<TermStream>(*t, n.fields, idf(*t), live_));
      }
      if (parts.empty()) return nullptr;
      if (parts.size() == 1) return std::move(parts[0]);
      return std::make_unique<OrStream>(std::move(parts));
    }
    case Kind::kPhrase: {
      std::vector<std::unique_ptr<TermStream>> words;
      for (const std::string& w : n.words) {
        const TermEntry* t = n.fields != 0 ? liveTerm(w) : nullptr;
        if (t == nullptr) return nullptr;
        words.push_back(std::make_unique<TermStream>(*t, n.fields, idf(*t), live_));
      }
      if (words.size() == 1) return std::move(words[0]);
      return std::make_unique<PhraseStream>(std::move(words), n.fields);
    }
    case Kind::kAnd: {
      std::vector<StreamPtr> parts, excluded;
      for (const QueryNode& c : n.children) {
        if (c.kind == Kind::kNot) {
          if (StreamPtr x = plan(c.children[0])) excluded.push_back(std::move(x));
        } else {
          StreamPtr p = plan(c);
          if (p == nullptr) return nullptr;
          parts.push_back(std::move(p));
        }
      }
      if (parts.empty()) parts.push_back(std::make_unique<AllStream>(live_, byKey_.size()));
      if (parts.size() == 1 && excluded.empty()) return std::move(parts[0]);
      std::sort(parts.begin(), parts.end(), [](const StreamPtr& a, const StreamPtr& b) { return a->Cost() < b->Cost(); });
      return std::make_unique<AndStream>(std::move(parts), std::move(excluded));
    }
    case Kind::kNot: {
      StreamPtr x = plan(n.children[0]);
      StreamPtr all = std::make_unique<AllStream>(live_, byKey_.size());
      if (x == nullptr) return all;
      std::vector<StreamPtr> parts, excluded;
      parts.push_back(std::move(all));
      excluded.push_back(std::move(x));
      return std::make_unique<AndStream>(std::move(parts), std::move(excluded));
    }
    case Kind::kOr: {
      std::vector<StreamPtr> parts;
      for (const QueryNode& c : n.children) {
        if (StreamPtr p = plan(c)) parts.push_back(std::move(p));
      }
      if (parts.empty()) return nullptr;
      if (parts.size() == 1) return std::move(parts[0]);
      return std::make_unique<OrStream>(std::move(parts));
    }
  }
  return nullptr;
}

TextIndex::Result TextIndex::Search(const QueryNode& query, std::size_t offset, std::size_t limit) const {
  // Terms alone, the forms queries always had, take the list search.
  using Kind = QueryNode::Kind;
  if (query.kind == Kind::kTerm) return Search(std::vector<QueryTerm>{{query.words[0], query.fields}}, offset, limit);
  if (query.kind == Kind::kAnd &&
      std::all_of(query.children.begin(), query.children.end(), [](const QueryNode& c) { return c.kind == Kind::kTerm; })) {
    std::vector<QueryTerm> terms;
    for (const QueryNode& c : query.children) terms.push_back({c.words[0], c.fields});
    return Search(terms, offset, limit);
  }

  const std::unique_ptr<DocStream> s = plan(query);
  const std::size_t keep = offset + limit;
  TopMatches best(keep, s != nullptr ? s->Cost() : 0);
  std::int64_t total = 0;
  if (s != nullptr) {
    for (std::uint32_t d = s->Seek(0); d != kEnd; d = s->Seek(d + 1)) {
      ++total;
      if (keep != 0) best.Offer(s->Score(), d);
    }
  }
  return hitsOf(total, best.WorstFirst(), offset);
}

TextIndex::Result TextIndex::Search(const std::vector<QueryTerm>& query, std::size_t offset,
                                    std::size_t limit) const {
  if (query.empty()) return {};
  struct Cursor {
    const std::vector<Posting>* list;
    std::uint32_t fields;
    double idf;
    bool hasDead;  // whether postings of removed documents must be skipped
    std::size_t at = 0;
  };
  std::vector<Cursor> cursors;
  cursors.reserve(query.size());
  for (const QueryTerm& q : query) {
    const TermEntry* t = q.fields != 0 ? liveTerm(q.term) : nullptr;
    if (t == nullptr) return {};
    cursors.push_back({&t->postings, q.fields, idf(*t), t->dead > 0});
  }
  std::sort(cursors.begin(), cursors.end(),
            [](const Cursor& a, const Cursor& b) { return a.list->size() < b.list->size(); });

  const std::size_t keep = offset + limit;
  TopMatches best(keep, cursors[0].list->size());
  std::int64_t total = 0;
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
    ++total;
    if (keep != 0) best.Offer(score, p.doc);
  }
  return hitsOf(total, best.WorstFirst(), offset);
}

TextIndex::Result TextIndex::hitsOf(std::int64_t total, const std::vector<Scored>& ranked, std::size_t offset) const {
  Result result;
  result.total = total;
  // Ranked worst first; hand out best first, skipping the first `offset`.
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
