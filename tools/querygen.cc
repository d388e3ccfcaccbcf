#include "querygen.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <unordered_set>

#include "input/loaddocument.h"
#include "input/words.h"

namespace searchbench {

namespace {

constexpr std::uint32_t kNoIndex = UINT32_MAX;

// The first 16 bytes of a term, zero-padded, as two words.
void KeyOf(std::string_view term, std::uint64_t* k0, std::uint64_t* k1) {
  char buf[16] = {};
  const std::size_t n = std::min<std::size_t>(term.size(), 16);
  for (std::size_t i = 0; i < n; ++i) buf[i] = term[i];
  std::memcpy(k0, buf, 8);
  std::memcpy(k1, buf + 8, 8);
}

// The same for a term that has 16 readable bytes from its start, in two
// loads: the bytes past its end masked off.
void KeyAt(std::string_view term, std::uint64_t* k0, std::uint64_t* k1) {
  auto keep = [](std::size_t n) -> std::uint64_t {  // the first n bytes, n < 8
    if constexpr (std::endian::native == std::endian::little) {
      return (std::uint64_t{1} << (8 * n)) - 1;
    } else {
      return n == 0 ? 0 : ~std::uint64_t{0} << (8 * (8 - n));
    }
  };
  std::memcpy(k0, term.data(), 8);
  std::memcpy(k1, term.data() + 8, 8);
  const std::size_t n = term.size();
  if (n < 8) {
    *k0 &= keep(n);
    *k1 = 0;
  } else if (n < 16) {
    *k1 &= keep(n - 8);
  }
}

std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return h;
}

// A hash of a term: of its first 16 bytes and length, and of the rest of a
// longer one. It decides only where a term sits in the table, never what is
// written: ids follow first appearance.
std::uint64_t HashTerm(std::string_view term, std::uint64_t k0, std::uint64_t k1) {
  std::uint64_t h = (k0 ^ (term.size() * 0xFF51AFD7ED558CCDULL)) * 0x9E3779B97F4A7C15ULL;
  h = (h ^ (h >> 31) ^ k1) * 0xBF58476D1CE4E5B9ULL;
  for (std::size_t i = 16; i < term.size(); i += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, term.data() + i, std::min<std::size_t>(8, term.size() - i));
    h = (h ^ (h >> 31) ^ v) * 0x94D049BB133111EBULL;
  }
  return Mix(h);
}

// Whether the ascending lists share an element.
bool Intersects(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  if (a.size() > b.size()) std::swap(a, b);
  auto from = b.begin();
  for (const std::uint32_t x : a) {
    from = std::lower_bound(from, b.end(), x);
    if (from == b.end()) return false;
    if (*from == x) return true;
  }
  return false;
}

// The elements of a that b does not hold, in order, to visit(x) until it
// returns true; whether one did. Both ascending.
template <class Visit>
bool AnyOutside(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, Visit&& visit) {
  auto from = b.begin();
  for (const std::uint32_t x : a) {
    from = std::lower_bound(from, b.end(), x);
    if ((from == b.end() || *from != x) && visit(x)) return true;
  }
  return false;
}

// Uniform numbers in a range from std::mt19937_64, whose output the
// standard fixes; the mapping (rejecting the few values that would favour
// small results) is ours, so the sequence is the same everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  // Uniform in [0, n); n > 0.
  std::uint64_t Below(std::uint64_t n) {
    const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
    for (;;) {
      const std::uint64_t x = gen_();
      if (x >= threshold) return x % n;
    }
  }

 private:
  std::mt19937_64 gen_;
};

// The seed of one category's numbers: the user's seed and the category's
// place, mixed (splitmix64), so that categories draw apart from each other.
std::uint64_t CategorySeed(std::uint64_t seed, std::size_t category) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (category + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

bool ThreeLetters(std::string_view term) {
  if (term.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (term[i] < 'a' || term[i] > 'z') return false;
  return true;
}

}  // namespace

template <class T>
void* HugePageAllocator<T>::AllocateHuge(std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (bytes < kHuge) {
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  bytes = (bytes + kHuge - 1) / kHuge * kHuge;
  void* p = std::aligned_alloc(kHuge, bytes);
  if (p == nullptr) throw std::bad_alloc();
  ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
  return p;
}

std::string_view BandName(Band band) {
  switch (band) {
    case Band::kHigh:
      return "High";
    case Band::kMed:
      return "Med";
    case Band::kLow:
      return "Low";
    case Band::kNone:
      break;
  }
  return "none";
}

Corpus::Corpus() : slots_(std::size_t{1} << 16), docStart_{0} {}

[[gnu::always_inline]] inline std::size_t Corpus::SlotOf(std::string_view term, std::uint64_t k0,
                                                         std::uint64_t k1,
                                                         std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.length == 0) return i;
    if (s.k0 == k0 && s.k1 == k1 && (s.length & ~kStopBit) == term.size() &&
        (term.size() <= 16 || std::memcmp(arena_.data() + termOffset_[s.id] + 16, term.data() + 16,
                                          term.size() - 16) == 0))
      return i;
  }
}

void Corpus::Grow() {
  std::vector<Slot, HugePageAllocator<Slot>> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.length == 0) continue;
    std::size_t i = HashTerm(Term(s.id), s.k0, s.k1) & mask;
    while (slots_[i].length != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

[[gnu::always_inline]] inline Corpus::Slot& Corpus::Intern(std::string_view term, std::uint64_t k0,
                                                           std::uint64_t k1, std::uint64_t hash) {
  const std::size_t i = SlotOf(term, k0, k1, hash);
  if (slots_[i].length != 0) return slots_[i];
  return Insert(i, term, k0, k1, hash);
}

[[gnu::noinline]] Corpus::Slot& Corpus::Insert(std::size_t i, std::string_view term,
                                               std::uint64_t k0, std::uint64_t k1,
                                               std::uint64_t hash) {
  if ((used_ + 1) * 2 > slots_.size()) {
    Grow();
    i = SlotOf(term, k0, k1, hash);
  }
  ++used_;
  Slot& s = slots_[i];
  s.k0 = k0;
  s.k1 = k1;
  s.length = static_cast<std::uint32_t>(term.size()) | (IsStopWord(term) ? kStopBit : 0);
  s.id = static_cast<std::uint32_t>(termLength_.size());
  s.lastDoc = kNoIndex;
  s.df = 0;
  termOffset_.push_back(arena_.size());
  termLength_.push_back(static_cast<std::uint32_t>(term.size()));
  arena_.append(term);
  return s;
}

void Corpus::Expect(std::uint64_t dumpBytes) {
  // Wikipedia-like dumps hold about a word of abstract in 40 bytes and a
  // distinct term of a document in 50 (more where abstracts are long).
  constexpr std::uint64_t kMost = std::uint64_t{1} << 30;
  stream_.reserve(static_cast<std::size_t>(std::min(dumpBytes / 32, kMost)));
  docTerms_.reserve(static_cast<std::size_t>(std::min(dumpBytes / 40, kMost)));
}

void Corpus::Add(std::string_view title, std::string_view abstract) {
  const std::uint32_t doc = docs_++;
  // The words are gathered, over many documents, and counted in batches:
  // the slots they go to are fetched from memory some words ahead of use.
  auto gather = [this, doc](bool inAbstract) {
    return [this, doc, inAbstract](std::string_view word) {
      pending_.push_back({static_cast<std::uint32_t>(word.data() - words_.data()),
                          static_cast<std::uint32_t>(word.size()) | (inAbstract ? kInAbstract : 0),
                          doc});
    };
  };
  ForEachWord(title, &words_, gather(false));
  ForEachWord(abstract, &words_, gather(true));
  pending_.push_back({0, 0, doc});  // the document's end
  if (pending_.size() >= kBatch || words_.size() >= (std::size_t{1} << 30)) Count();
}

void Corpus::Count() {
  constexpr std::size_t kAhead = 32;
  const std::size_t n = pending_.size();
  words_.append(kWordSlack, '\0');  // KeyAt reads 16 bytes from a word's start
  struct Key {
    std::uint64_t k0, k1, hash;
  };
  Key keys[kAhead];  // of words i to i + kAhead - 1, by index mod kAhead
  auto fetch = [&](std::size_t j) {
    const Pending& p = pending_[j];
    Key& k = keys[j % kAhead];
    const std::string_view word(words_.data() + p.offset, p.length & ~kInAbstract);
    KeyAt(word, &k.k0, &k.k1);
    k.hash = HashTerm(word, k.k0, k.k1);
    __builtin_prefetch(&slots_[k.hash & (slots_.size() - 1)]);
  };
  for (std::size_t j = 0; j < std::min(n, kAhead); ++j) fetch(j);
  for (std::size_t i = 0; i < n; ++i) {
    const Pending p = pending_[i];
    const Key k = keys[i % kAhead];
    if (i + kAhead < n) fetch(i + kAhead);
    const std::uint32_t length = p.length & ~kInAbstract;
    if (length == 0) {  // the end of document p.doc
      stream_.push_back(kBreak);
      docStart_.push_back(docTerms_.size());
      continue;
    }
    Slot& s = Intern(std::string_view(words_.data() + p.offset, length), k.k0, k.k1, k.hash);
    std::uint32_t id = kBreak;  // for a stop word
    if ((s.length & kStopBit) == 0) {
      id = s.id;
      if (s.lastDoc != p.doc) {
        s.lastDoc = p.doc;
        ++s.df;
        docTerms_.push_back(id);
      }
    }
    if ((p.length & kInAbstract) != 0) stream_.push_back(id);
  }
  pending_.clear();
  words_.clear();
}

void Corpus::Finish() {
  Count();
  df_.assign(termLength_.size(), 0);
  stop_.assign(termLength_.size(), 0);
  for (const Slot& s : slots_) {
    if (s.length == 0) continue;
    df_[s.id] = s.df;
    stop_[s.id] = (s.length & kStopBit) != 0 ? 1 : 0;
  }
  std::vector<std::uint32_t> banded;
  for (std::uint32_t id = 0; id < df_.size(); ++id) {
    if (stop_[id] != 0) continue;
    maxDf_ = std::max(maxDf_, df_[id]);
    if (df_[id] >= kMinDocs) banded.push_back(id);
  }
  // In most documents first; ties in order of first appearance (ids are
  // given so), which the dump alone decides.
  std::vector<std::uint64_t> order;
  order.reserve(banded.size());
  for (const std::uint32_t id : banded) order.push_back((std::uint64_t{~df_[id]} << 32) | id);
  if (order.size() > kTopTerms) {
    std::nth_element(order.begin(), order.begin() + kTopTerms, order.end());
    order.resize(kTopTerms);
  }
  std::sort(order.begin(), order.end());
  banded.clear();
  for (const std::uint64_t key : order) banded.push_back(static_cast<std::uint32_t>(key));

  band_.assign(df_.size(), static_cast<std::uint8_t>(Band::kNone));
  bandIndex_.assign(df_.size(), kNoIndex);
  postingStart_.assign(banded.size() + 1, 0);
  for (std::uint32_t k = 0; k < banded.size(); ++k) {
    const std::uint32_t id = banded[k];
    const std::uint64_t df = df_[id];
    Band b = Band::kLow;
    if (df * 10 >= maxDf_) {
      b = Band::kHigh;
    } else if (df * 100 >= maxDf_) {
      b = Band::kMed;
    }
    band_[id] = static_cast<std::uint8_t>(b);
    bands_[static_cast<int>(b) - 1].push_back(id);
    bandIndex_[id] = k;
    postingStart_[k + 1] = postingStart_[k] + df;
  }
  postings_.resize(postingStart_.back());
  std::vector<std::uint64_t> next(postingStart_.begin(), postingStart_.end() - 1);
  for (std::uint32_t doc = 0; doc < docs_; ++doc) {
    for (std::uint64_t j = docStart_[doc]; j < docStart_[doc + 1]; ++j) {
      const std::uint32_t k = bandIndex_[docTerms_[j]];
      if (k != kNoIndex) postings_[next[k]++] = doc;
    }
  }
}

const std::vector<std::uint32_t>& Corpus::BandTerms(Band band) const {
  static const std::vector<std::uint32_t> kNone;
  if (band == Band::kNone) return kNone;
  return bands_[static_cast<int>(band) - 1];
}

std::optional<std::uint32_t> Corpus::Find(std::string_view term) const {
  std::uint64_t k0, k1;
  KeyOf(term, &k0, &k1);
  const Slot& s = slots_[SlotOf(term, k0, k1, HashTerm(term, k0, k1))];
  if (s.length == 0) return std::nullopt;
  return s.id;
}

std::span<const std::uint32_t> Corpus::DocumentTerms(std::uint32_t doc) const {
  return std::span<const std::uint32_t>(docTerms_.data() + docStart_[doc],
                                        docStart_[doc + 1] - docStart_[doc]);
}

std::span<const std::uint32_t> Corpus::Postings(std::uint32_t id) const {
  if (id >= bandIndex_.size() || bandIndex_[id] == kNoIndex) return {};
  const std::uint32_t k = bandIndex_[id];
  return std::span<const std::uint32_t>(postings_.data() + postingStart_[k],
                                        postingStart_[k + 1] - postingStart_[k]);
}

namespace {

// Articles' titles and abstracts, copied one after another.
struct ArticleBatch {
  std::string text;
  std::vector<std::uint32_t> lengths;  // per article: the title's, then the abstract's
};

// Batches handed from the reading thread to the adding one, and back for
// reuse; a few at most in flight, so that the reader waits for a slow adder
// rather than fill memory.
class BatchQueue {
 public:
  static constexpr std::size_t kBatches = 4;
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

  BatchQueue() {
    for (std::size_t i = 0; i < kBatches; ++i) free_.push_back(std::make_unique<ArticleBatch>());
  }
  // An empty batch to fill; waits for one.
  std::unique_ptr<ArticleBatch> Free() { return Take(&free_, false); }
  void Recycle(std::unique_ptr<ArticleBatch> b) {
    b->text.clear();
    b->lengths.clear();
    Put(&free_, std::move(b));
  }
  void Push(std::unique_ptr<ArticleBatch> b) { Put(&full_, std::move(b)); }
  // The next filled batch; nullptr once closed and drained.
  std::unique_ptr<ArticleBatch> Pop() { return Take(&full_, true); }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  void Put(std::deque<std::unique_ptr<ArticleBatch>>* q, std::unique_ptr<ArticleBatch> b) {
    std::lock_guard lock(mu_);
    q->push_back(std::move(b));
    cv_.notify_all();
  }
  std::unique_ptr<ArticleBatch> Take(std::deque<std::unique_ptr<ArticleBatch>>* q, bool mayEnd) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q->empty() || (mayEnd && closed_); });
    if (q->empty()) return nullptr;
    std::unique_ptr<ArticleBatch> b = std::move(q->front());
    q->pop_front();
    return b;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<ArticleBatch>> free_, full_;
  bool closed_ = false;
};

}  // namespace

Status ReadCorpus(const std::string& path, Corpus* corpus, std::uint64_t maxDocs) {
  // The caller's thread reads the dump (the write run's loader) and copies
  // the texts into batches; a second thread splits and counts them.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    corpus->Expect(static_cast<std::uint64_t>(st.st_size));
  BatchQueue queue;
  std::thread adder([&queue, corpus] {
    while (std::unique_ptr<ArticleBatch> b = queue.Pop()) {
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < b->lengths.size(); i += 2) {
        const std::string_view title(b->text.data() + at, b->lengths[i]);
        const std::string_view abstract(b->text.data() + at + b->lengths[i], b->lengths[i + 1]);
        corpus->Add(title, abstract);
        at += b->lengths[i] + b->lengths[i + 1];
      }
      queue.Recycle(std::move(b));
    }
  });
  std::unique_ptr<ArticleBatch> batch = queue.Free();
  Status status = ReadWikiArticlesFromFile(path, maxDocs, [&](const WikiArticle& a) {
    batch->text.append(a.title).append(a.abstract);
    batch->lengths.push_back(static_cast<std::uint32_t>(a.title.size()));
    batch->lengths.push_back(static_cast<std::uint32_t>(a.abstract.size()));
    if (batch->text.size() >= BatchQueue::kBatchBytes) {
      queue.Push(std::move(batch));
      batch = queue.Free();
    }
  });
  queue.Push(std::move(batch));
  queue.Close();
  adder.join();
  if (!status.Ok()) return status;
  corpus->Finish();
  return Status();
}

const std::vector<std::string_view>& AllCategories() {
  static const std::vector<std::string_view> kAll = {
      "term-high",    "term-med",    "term-low", "and-high-high", "and-high-low",
      "or-high-high", "or-high-low", "phrase",   "prefix",        "not"};
  return kAll;
}

std::vector<std::string_view> Categories(QueryDialect dialect) {
  const auto& all = AllCategories();
  if (dialect == QueryDialect::kRediSearch) return all;
  return {all.begin(), all.begin() + 5};
}

namespace {

// Draws the queries of one category.
class CategoryMaker {
 public:
  CategoryMaker(const Corpus& corpus, std::string_view category, std::uint64_t seed)
      : corpus_(corpus), category_(category), rng_(seed) {
    if (category_ == "prefix") {
      for (const std::uint32_t id : corpus_.BandTerms(Band::kMed))
        if (ThreeLetters(corpus_.Term(id))) prefixTerms_.push_back(id);
    }
    if (category_ == "not") {
      // RediSearch reads "-" and digits as a negative number, not as a
      // negated term: the term after "-" begins with no digit.
      for (const std::uint32_t id : corpus_.BandTerms(Band::kMed))
        if (const char c = corpus_.Term(id)[0]; c < '0' || c > '9') negatable_.push_back(id);
    }
  }

  // Why no query of the category can exist, or "" when one may.
  std::string Impossible() const {
    auto none = [&](Band b) { return corpus_.BandTerms(b).empty(); };
    for (const Band b : Needs())
      if (none(b)) return "the dump has no " + std::string(BandName(b)) + " term";
    if (category_ == "and-high-high" && corpus_.BandTerms(Band::kHigh).size() < 2)
      return "the dump has one High term only";
    if (category_ == "or-high-high" && corpus_.BandTerms(Band::kHigh).size() < 2)
      return "the dump has one High term only";
    if (category_ == "prefix" && prefixTerms_.empty())
      return "no Med term begins with three letters a-z";
    if (category_ == "not" && negatable_.empty()) return "every Med term begins with a digit";
    return "";
  }

  // One candidate: a query that matches a document, or nothing when the
  // draw gave none.
  std::optional<std::string> Draw() {
    const std::string_view c = category_;
    if (c == "term-high") return std::string(Term(Pick(Band::kHigh)));
    if (c == "term-med") return std::string(Term(Pick(Band::kMed)));
    if (c == "term-low") return std::string(Term(Pick(Band::kLow)));
    if (c == "and-high-high") return Pair(Band::kHigh, Band::kHigh, " ", true);
    if (c == "and-high-low") return Pair(Band::kHigh, Band::kLow, " ", true);
    if (c == "or-high-high") return Pair(Band::kHigh, Band::kHigh, "|", false);
    if (c == "or-high-low") return Pair(Band::kHigh, Band::kLow, "|", false);
    if (c == "not") {
      const std::uint32_t a = Pick(Band::kHigh), b = negatable_[rng_.Below(negatable_.size())];
      // An engine that stems leaves out, with b, every document holding a
      // word of b's stem. Such words begin as b does (but for the stem's
      // last letter), so a document that holds a and no word beginning
      // with b's first three letters (fewer, for a b of three or fewer)
      // still matches.
      const std::string_view family =
          Term(b).substr(0, std::min<std::size_t>(3, Term(b).size() - 1));
      const bool found = AnyOutside(corpus_.Postings(a), corpus_.Postings(b), [&](std::uint32_t d) {
        for (const std::uint32_t t : corpus_.DocumentTerms(d))
          if (Term(t).starts_with(family)) return false;
        return true;
      });
      if (!found) return std::nullopt;
      return std::string(Term(a)) + " -" + std::string(Term(b));
    }
    if (c == "prefix") {
      const std::uint32_t id = prefixTerms_[rng_.Below(prefixTerms_.size())];
      return std::string(Term(id).substr(0, 3)) + "*";
    }
    if (c == "phrase") {
      const auto& s = corpus_.AbstractStream();
      if (s.size() < 2) return std::nullopt;
      const std::size_t i = rng_.Below(s.size() - 1);
      const std::uint32_t a = s[i], b = s[i + 1];
      if (a == Corpus::kBreak || b == Corpus::kBreak || a == b) return std::nullopt;
      if (corpus_.BandOf(a) == Band::kNone || corpus_.BandOf(b) == Band::kNone) return std::nullopt;
      return "\"" + std::string(Term(a)) + " " + std::string(Term(b)) + "\"";
    }
    return std::nullopt;
  }

 private:
  std::vector<Band> Needs() const {
    const std::string_view c = category_;
    if (c == "term-high" || c == "and-high-high" || c == "or-high-high") return {Band::kHigh};
    if (c == "term-med" || c == "prefix") return {Band::kMed};
    if (c == "term-low") return {Band::kLow};
    if (c == "and-high-low" || c == "or-high-low") return {Band::kHigh, Band::kLow};
    if (c == "not") return {Band::kHigh, Band::kMed};
    return {};
  }

  std::string_view Term(std::uint32_t id) const { return corpus_.Term(id); }

  std::uint32_t Pick(Band band) {
    const auto& terms = corpus_.BandTerms(band);
    return terms[rng_.Below(terms.size())];
  }

  std::optional<std::string> Pair(Band first, Band second, std::string_view join, bool together) {
    const std::uint32_t a = Pick(first), b = Pick(second);
    if (a == b) return std::nullopt;
    if (together && !Intersects(corpus_.Postings(a), corpus_.Postings(b))) return std::nullopt;
    return std::string(Term(a)).append(join).append(Term(b));
  }

  const Corpus& corpus_;
  std::string_view category_;
  Rng rng_;
  std::vector<std::uint32_t> prefixTerms_;  // for prefix: Med terms beginning with a-z a-z a-z
  std::vector<std::uint32_t> negatable_;    // for not: Med terms beginning with no digit
};

}  // namespace

QuerySetPlan MakeQuerySet(const Corpus& corpus, QueryDialect dialect, std::uint64_t per,
                          std::uint64_t seed) {
  QuerySetPlan plan;
  const std::vector<std::string_view> wanted = Categories(dialect);
  if (dialect == QueryDialect::kVeskSearch) {
    std::string left;
    for (std::size_t i = wanted.size(); i < AllCategories().size(); ++i)
      left.append(left.empty() ? "" : ", ").append(AllCategories()[i]);
    plan.notes.push_back("vesksearch: left out " + left +
                         " (plain words express terms and conjunctions only)");
  }
  const auto& all = AllCategories();
  for (std::size_t ci = 0; ci < all.size(); ++ci) {
    const std::string_view category = all[ci];
    if (std::find(wanted.begin(), wanted.end(), category) == wanted.end()) continue;
    CategoryMaker maker(corpus, category, CategorySeed(seed, ci));
    if (const std::string why = maker.Impossible(); !why.empty()) {
      plan.notes.push_back(std::string(category) + ": left out: " + why);
      continue;
    }
    // Distinct queries while the draws find them; a budget of draws keeps
    // a category with few possible queries from running long.
    std::vector<std::string> found;
    std::unordered_set<std::string> seen;
    const std::uint64_t budget = 64 * per + 4096;
    for (std::uint64_t n = 0; n < budget && found.size() < per; ++n) {
      std::optional<std::string> q = maker.Draw();
      if (q && seen.insert(*q).second) found.push_back(std::move(*q));
    }
    if (found.empty()) {
      plan.notes.push_back(std::string(category) +
                           ": left out: no query of this kind matches a document");
      continue;
    }
    if (found.size() < per) {
      plan.notes.push_back(std::string(category) + ": " + std::to_string(found.size()) +
                           " distinct queries found, used in turn for " + std::to_string(per));
    }
    for (std::uint64_t i = 0; i < per; ++i)
      plan.queries.push_back({category, found[i % found.size()]});
  }
  return plan;
}

std::string FormatQueryFile(const std::vector<GeneratedQuery>& queries) {
  std::string out = "#searchbench-queries 1\n";
  for (const GeneratedQuery& q : queries)
    out.append(q.category).append(1, '\t').append(q.text).append(1, '\n');
  return out;
}

}  // namespace searchbench
