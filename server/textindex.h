// An in-memory inverted index over JSON documents.
//
// Each document has a key and a stored JSON text. Its indexed fields are
// located by a member path from the document root: text fields are split into
// lower-cased words (Tokenize), keyword fields count as one exact term
// (KeywordTerm), numeric fields are kept in the stored text only. Every term
// has a posting list ordered by document number, with the places of the term
// in each document (postings.h) for phrase queries; a search walks the
// shortest list of the query and probes the others, so its cost follows the
// postings it touches, not the size of the collection.
//
// Queries come as a list of required terms (Search of QueryTerm) or as a tree
// of terms, prefixes, phrases, intersections, unions and negations (Search of
// QueryNode, see query.h for the language that makes one):
//
//   TextIndex ix({{"title", {"title"}}, {"abstract", {"abstract"}}});
//   ix.Put("doc:1", json, source);
//   QueryNode q = QueryNode::Phrase({"river", "delta"}, ix.TextMask());
//   TextIndex::Result r = ix.Search(q, 0, 10);  // r.total, r.hits
//
// Word places follow RediSearch: they count the words of one field (or of one
// element of an array field) and skip the English stop words (IsStopWord), so
// "delta of a river" holds the phrase "delta river". Stop words are still
// indexed as terms.
//
// Putting a document under a key that is already present replaces it and its
// postings. Removed documents leave dead postings that searches skip; a list
// is compacted once half of it is dead, and document numbers are renumbered
// once dead documents outnumber live ones, so the dead never dominate.
//
// Not thread-safe, searches included (a prefix search may sort the term
// dictionary): the server touches an index from its one event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "postings.h"

namespace searchserver {

enum class FieldKind { kText, kKeyword, kNumeric };

struct FieldSpec {
  std::string name;               // the name queries use (@name: or a match clause)
  std::vector<std::string> path;  // member names from the document root
  FieldKind kind = FieldKind::kText;
  bool indexed = true;            // false: kept in the stored text only
};

// One required term of a query: the term and the fields (bit i = searchable
// field number i, see TextIndex::FieldMask) that may hold it.
struct QueryTerm {
  std::string term;
  std::uint32_t fields = 0;
};

// A query as a tree. Leaves name the fields (query mask bits) that may hold
// them; a document matches a kNot node when it does not match its child.
struct QueryNode {
  enum class Kind {
    kTerm,    // words[0]
    kPrefix,  // any term starting with words[0] (see TextIndex::kMaxPrefixTerms)
    kPhrase,  // words, side by side in this order in one field
    kAnd,     // every child
    kOr,      // any child
    kNot,     // not children[0]
  };
  Kind kind = Kind::kTerm;
  std::vector<std::string> words;
  std::uint32_t fields = 0;
  std::vector<QueryNode> children;

  static QueryNode Term(std::string term, std::uint32_t fields) { return {Kind::kTerm, {std::move(term)}, fields, {}}; }
  static QueryNode Prefix(std::string prefix, std::uint32_t fields) {
    return {Kind::kPrefix, {std::move(prefix)}, fields, {}};
  }
  static QueryNode Phrase(std::vector<std::string> words, std::uint32_t fields) {
    return {Kind::kPhrase, std::move(words), fields, {}};
  }
  static QueryNode Of(Kind kind, std::vector<QueryNode> children) { return {kind, {}, 0, std::move(children)}; }
};

// The words of a text: runs of ASCII letters, digits, '_' and non-ASCII
// characters, ASCII letters lower-cased. CJK ideographs and kana are one word
// each, since such text has no blanks between words.
std::vector<std::string> Tokenize(std::string_view text);

// The term that stands for a keyword field's whole value. It can never equal
// a word of Tokenize.
std::string KeywordTerm(std::string_view value);

// Whether word (lower case) is one of RediSearch's default English stop
// words ("a", "the", "of", ...), which take no place in a field.
bool IsStopWord(std::string_view word);

class DocStream;  // textsearch.cc

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class TextIndex {
 public:
  static constexpr int kMaxSearchableFields = 32;
  // A prefix stands for at most this many terms: the first ones in byte
  // order that some live document holds. RediSearch stops at 200 as well.
  static constexpr std::size_t kMaxPrefixTerms = 200;

  // Why these fields cannot make an index (a duplicate name, an empty path,
  // more than kMaxSearchableFields searchable fields), or "" if they can.
  static std::string CheckFields(const std::vector<FieldSpec>& fields);

  // fields must pass CheckFields.
  explicit TextIndex(std::vector<FieldSpec> fields);

  const std::vector<FieldSpec>& Fields() const { return fields_; }
  // Number of the field called name, or -1.
  int FindField(std::string_view name) const;
  // The query mask of field i; 0 when it is not searchable (numeric or not indexed).
  std::uint32_t FieldMask(int i) const { return bits_[i]; }
  // The mask of every searchable text field.
  std::uint32_t TextMask() const { return textMask_; }

  // Adds the document under key, replacing one already there. doc is read for
  // the field values; source is the text handed back by searches.
  void Put(const std::string& key, const nlohmann::json& doc, std::shared_ptr<const std::string> source);
  // Removes the document under key; false if there is none.
  bool Remove(std::string_view key);
  std::size_t Size() const { return byKey_.size(); }
  std::vector<std::string> Keys() const;

  struct Hit {
    const std::string* key;
    const std::string* source;
  };
  struct Result {
    std::int64_t total = 0;  // every matching document
    std::vector<Hit> hits;   // the best ones, ranks offset .. offset+limit-1
  };
  // Documents that hold every term (each in one of its fields), ranked by a
  // tf-idf score, ties by age. Hit pointers stay valid until the index changes.
  Result Search(const std::vector<QueryTerm>& terms, std::size_t offset, std::size_t limit) const;
  // Documents that match the tree, ranked the same way (a document scores
  // for every term, prefix term or phrase word it matches; negations add
  // nothing). A tree of terms alone is searched as the list above.
  Result Search(const QueryNode& query, std::size_t offset, std::size_t limit) const;

 private:
  using TermEntry = TermPostings;
  struct DocEntry {
    std::string key;
    std::shared_ptr<const std::string> source;
    std::vector<std::uint32_t> terms;  // term ids, for removal
  };

  std::uint32_t termId(std::string_view term);
  void compactTerm(TermEntry& t, const std::vector<std::uint32_t>* newNo);
  void renumber();
  // The term's postings if it has a live one, else null.
  const TermEntry* liveTerm(std::string_view term) const;
  double idf(const TermEntry& t) const;
  // The stream of the documents n matches; null when none can.
  std::unique_ptr<DocStream> plan(const QueryNode& n) const;
  // The posting lists of the terms starting with prefix, at most
  // kMaxPrefixTerms of them, in byte order of the terms.
  std::vector<const TermEntry*> expandPrefix(std::string_view prefix) const;
  // The result for total matches and the best of them, worst first.
  Result hitsOf(std::int64_t total, const std::vector<std::pair<double, std::uint32_t>>& worstFirst,
                std::size_t offset) const;

  std::vector<FieldSpec> fields_;
  std::vector<std::uint32_t> bits_;
  std::uint32_t textMask_ = 0;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> termIds_;
  std::vector<TermEntry> terms_;
  // Every term's text, for prefixes: the first dictSorted_ in byte order, the
  // rest in the order they came. Sorted in when a prefix search finds the
  // unsorted rest too long to scan.
  mutable std::vector<const std::string*> dict_;
  mutable std::size_t dictSorted_ = 0;
  std::vector<DocEntry> docs_;  // by document number, dead ones included
  // Whether document n is live; apart from docs_ so that a search checking
  // postings touches one byte per document, not a whole entry.
  std::vector<std::uint8_t> live_;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> byKey_;
};

}  // namespace searchserver
