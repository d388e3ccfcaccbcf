// querygen.h: query sets made from a corpus, by kind of query and by how
// common their terms are; the core of searchbench-queries.
//
// A Corpus takes the title and abstract of every document a write run
// would send, splits them into words as the engines index them (see
// input/words.h), leaves the engines' default English stop words out, and
// counts in how many documents each term occurs. Finish bands the terms as
// Lucene's nightly benchmark does: of the 50,000 terms in most documents
// (and in at least 2), High holds those in at least 1/10 as many documents
// as the most frequent term, Med those in at least 1/100, Low the rest.
// It keeps the documents of every banded term (their numbers, in order of
// Add) and the order of words in the abstracts, so that each query made is
// checked to match at least one document.
//
//   Corpus corpus;
//   Status s = ReadCorpus("abstracts.xml.zst", &corpus);   // Add, then Finish
//   QuerySetPlan plan = MakeQuerySet(corpus, QueryDialect::kRediSearch, 100, 7);
//   for (const std::string& note : plan.notes) ...;       // categories left out or short
//   std::string file = FormatQueryFile(plan.queries);
//
// The same corpus, dialect, count and seed give the same queries, byte for
// byte, on every platform: the random numbers come from std::mt19937_64,
// whose sequence the standard fixes, mapped to ranges by code of our own.
//
// Not thread-safe: one thread at a time builds a Corpus (ReadCorpus adds to
// it on a thread of its own while the caller's thread reads the dump); once
// finished it is read-only and may be read by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace searchbench {

enum class Band : std::uint8_t { kNone, kHigh, kMed, kLow };

// Memory of 2 MiB and more comes aligned to 2 MiB and marked for huge pages
// (transparent huge pages, where the system has them on request): fewer
// TLB misses for a table read at random.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateHuge(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
  static void* AllocateHuge(std::size_t bytes);
};

// "High", "Med", "Low" or "none".
std::string_view BandName(Band band);

class Corpus {
 public:
  static constexpr std::size_t kTopTerms = 50000;      // terms banded at most
  static constexpr std::uint32_t kMinDocs = 2;         // a banded term is in this many documents
  static constexpr std::uint32_t kBreak = UINT32_MAX;  // in the abstract stream: no word

  Corpus();
  Corpus(Corpus&&) = default;
  Corpus& operator=(Corpus&&) = default;

  // A hint: about this many bytes of dump are to come (Add grows as it
  // must; room asked for and never used costs address space, not memory).
  void Expect(std::uint64_t dumpBytes);
  // Adds the next document (numbered from 0 in the order of the calls).
  void Add(std::string_view title, std::string_view abstract);
  // Bands the terms and gathers the banded terms' documents. Call once,
  // after the last Add; nothing may be added after.
  void Finish();

  std::uint32_t Documents() const { return docs_; }
  // Distinct terms seen, stop words included.
  std::size_t Terms() const { return termLength_.size(); }
  // The most documents a term (not a stop word) occurs in.
  std::uint32_t MaxDf() const { return maxDf_; }

  // The terms of band, in most documents first (ties: in order of first
  // appearance).
  const std::vector<std::uint32_t>& BandTerms(Band band) const;
  // The id of term, if it was seen.
  std::optional<std::uint32_t> Find(std::string_view term) const;
  std::string_view Term(std::uint32_t id) const {
    return std::string_view(arena_.data() + termOffset_[id], termLength_[id]);
  }
  // In how many documents the term occurs (0 for a stop word); after Finish.
  std::uint32_t Df(std::uint32_t id) const { return df_[id]; }
  Band BandOf(std::uint32_t id) const { return static_cast<Band>(band_[id]); }
  // The documents holding a banded term, ascending; empty for any other.
  std::span<const std::uint32_t> Postings(std::uint32_t id) const;
  // The terms of a document (title and abstract; no stop word), each once;
  // after Finish.
  std::span<const std::uint32_t> DocumentTerms(std::uint32_t doc) const;
  // The words of every abstract in order, as term ids, with kBreak for a
  // stop word and after each abstract: two ids side by side are two words
  // next to each other in one abstract.
  const std::vector<std::uint32_t>& AbstractStream() const { return stream_; }

 private:
  // A term's place in the table: its first 16 bytes (zero-padded) inline,
  // so that most look-ups touch this slot alone, and its counts.
  struct Slot {
    std::uint64_t k0 = 0, k1 = 0;
    std::uint32_t length = 0;  // 0: empty; kStopBit set for a stop word
    std::uint32_t id = 0;
    std::uint32_t lastDoc = 0;  // the last document counted
    std::uint32_t df = 0;
  };
  static constexpr std::uint32_t kStopBit = 0x80000000u;

  // A word still to count: where its bytes are in words_, its length
  // (with kInAbstract for a word of the abstract) and its document; a
  // length of 0 marks a document's end.
  struct Pending {
    std::uint32_t offset, length, doc;
  };
  static constexpr std::uint32_t kInAbstract = 0x80000000u;
  static constexpr std::size_t kBatch = 4096;  // words counted at a time

  // Counts the pending words.
  void Count();

  // The slot of term (k0, k1 and hash made from it), added when new.
  Slot& Intern(std::string_view term, std::uint64_t k0, std::uint64_t k1, std::uint64_t hash);
  // Adds term in the empty slot i.
  Slot& Insert(std::size_t i, std::string_view term, std::uint64_t k0, std::uint64_t k1,
               std::uint64_t hash);
  void Grow();
  std::size_t SlotOf(std::string_view term, std::uint64_t k0, std::uint64_t k1,
                     std::uint64_t hash) const;

  std::uint32_t docs_ = 0;
  std::uint32_t maxDf_ = 0;
  // Terms: their bytes in one arena; per id its place; after Finish, per
  // id its documents, band and whether it is a stop word.
  std::string arena_;
  std::vector<std::uint64_t> termOffset_;
  std::vector<std::uint32_t> termLength_;
  std::vector<std::uint32_t> df_;
  std::vector<std::uint8_t> stop_;
  std::vector<std::uint8_t> band_;
  // Open addressing, a power of two; in huge pages where the system lends
  // them, since look-ups land all over it.
  std::vector<Slot, HugePageAllocator<Slot>> slots_;
  std::size_t used_ = 0;
  // Each document's distinct terms (stop words left out).
  std::vector<std::uint32_t> docTerms_;
  std::vector<std::uint64_t> docStart_;
  std::vector<std::uint32_t> stream_;
  // After Finish: the banded terms' documents, by band index.
  std::vector<std::uint32_t> bandIndex_;  // per id: index into postingStart_, or UINT32_MAX
  std::vector<std::uint64_t> postingStart_;
  std::vector<std::uint32_t> postings_;
  std::vector<std::uint32_t> bands_[3];
  std::vector<Pending> pending_;
  std::string words_;  // the pending words' bytes
};

// Reads the dump at path (plain, gzip or zstd) through the write run's
// loader and article filter into *corpus, then finishes it: its first
// maxDocs articles, those a write run with -n maxDocs loads. The loader runs
// on the caller's thread and the words are counted on a second one, so the
// two take two cores. Errors are the loader's ("open PATH: ...", "read
// PATH: ...", "XML syntax error ..."); *corpus then holds what came before.
Status ReadCorpus(const std::string& path, Corpus* corpus, std::uint64_t maxDocs = UINT64_MAX);

enum class QueryDialect : std::uint8_t { kRediSearch, kVeskSearch };

// The categories, in the order a query file lists them: term-high,
// term-med, term-low, and-high-high, and-high-low, or-high-high,
// or-high-low, phrase, prefix, not. RediSearch's query syntax expresses
// them all; Vesk's plain words only the first five (terms and
// conjunctions).
const std::vector<std::string_view>& AllCategories();
std::vector<std::string_view> Categories(QueryDialect dialect);

struct GeneratedQuery {
  std::string_view category;  // one of AllCategories()
  std::string text;           // in the dialect's syntax
};

struct QuerySetPlan {
  std::vector<GeneratedQuery> queries;  // per queries of each category made, in order
  // What to tell the user: categories the dialect leaves out, categories no
  // query could be made for, and those with fewer distinct queries than
  // asked (then used in turn).
  std::vector<std::string> notes;
};

// Makes per queries of each category of dialect from a finished corpus.
// Every query matches at least one document: a term is in at least 2;
// two terms joined by AND share a document; a phrase is two words next to
// each other in an abstract; a prefix is the first three letters (a-z) of a
// Med term; "a -b" has a document with a and without b, nor any word that
// may share b's stem (a word beginning with b's first three letters), for
// an engine that stems; and b begins with no digit, or RediSearch would
// read "-b" as a negative number. A category is drawn
// without repeats while it can be; when fewer distinct queries exist than
// asked, those found are used in turn; when none exist (no Low term in a
// small corpus, say), the category is left out. Terms are drawn uniformly
// from their band.
QuerySetPlan MakeQuerySet(const Corpus& corpus, QueryDialect dialect, std::uint64_t per,
                          std::uint64_t seed);

// The query file: "#searchbench-queries 1", then "category<TAB>query" a line.
std::string FormatQueryFile(const std::vector<GeneratedQuery>& queries);

}  // namespace searchbench
