/*
 * Tests tokenizing, stop words and a TextIndex built from five fields, through whole-result checks
 * rather than internals. Documents are added with put and answers read with keysOf; both come from
 * testindex.h. The index tests cover field masks, keyword exactness, replacement and removal, and
 * answers that must survive compaction and renumbering. They also cover word places in phrases,
 * unions across many documents, the cap on prefix terms whether or not the dictionary was sorted,
 * ranking with paging, and the field checks a constructor relies on.
 */
#include "textindex.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testindex.h"

namespace searchserver {
namespace {

using nlohmann::json;

TEST(ServerTokenize, StopWords) {
  for (const char* w : {"a", "an", "and", "are", "as", "at", "be", "but", "by", "for", "if", "in", "into", "is", "it",
                        "no", "not", "of", "on", "or", "such", "that", "the", "their", "then", "there", "these", "they",
                        "this", "to", "was", "will", "with"}) {
    EXPECT_TRUE(IsStopWord(w)) << w;
  }
  // IsStopWord matches whole lower-case words only: near misses, a capital letter or a trailing
  // newline all fail, and "i" and "from" are not on the list.
  for (const char* w : {"", "i", "from", "thes", "theirs", "ther", "an_", "The", "with\n"}) {
    EXPECT_FALSE(IsStopWord(w)) << w;
  }
}

// Each case pins one rule: punctuation splits, '_' and digits join, non-ASCII letters stay in a
// word, and each CJK ideograph stands alone even when glued to ASCII.
TEST(ServerTokenize, Words) {
  const struct {
    std::string text;
    std::vector<std::string> want;
  } kCases[] = {
      {"The Nile, river-delta!", {"the", "nile", "river", "delta"}},
      {"0-Fish_and_chips", {"0", "fish_and_chips"}},
      {"Café São Paulo", {"café", "são", "paulo"}},
      {"AT&T <ref>", {"at", "t", "ref"}},
      {"北京大学 in 2020", {"北", "京", "大", "学", "in", "2020"}},
      {"abc北京", {"abc", "北", "京"}},
      {"  \t\n", {}},
      {"", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Tokenize(c.text), c.want);
  }
}

// Three fields as the benchmark's documents have them: two text fields and a
// keyword; url is kept but not searchable.
TextIndex newIndex() {
  // Fields are numbered in this order, so FieldMask(0), (1) and (2) are title, abstract and id.
  // url (not indexed) and len (numeric) get mask 0, and TextMask covers title and abstract only.
  return TextIndex({{"title", {"title"}, FieldKind::kText, true},
                    {"abstract", {"abstract"}, FieldKind::kText, true},
                    {"id", {"id"}, FieldKind::kKeyword, true},
                    {"url", {"url"}, FieldKind::kText, false},
                    {"len", {"meta", "len"}, FieldKind::kNumeric, true}});
}

// Words matched in any text field.
std::vector<QueryTerm> words(const TextIndex& ix, std::initializer_list<const char*> ws) {
  std::vector<QueryTerm> q;
  // Every word may match in title or abstract but never in the id keyword.
  for (const char* w : ws) q.push_back({w, ix.TextMask()});
  return q;
}

TEST(ServerTextIndex, AllWordsMustMatchInSearchableFields) {
  TextIndex ix = newIndex();
  put(ix, "a", {{"title", "River delta"}, {"abstract", "The Nile forms a delta"}, {"url", "/wiki/nile"}});
  put(ix, "b", {{"title", "Delta"}, {"abstract", "An airline of the river city"}});
  put(ix, "c", {{"title", "Mountain"}, {"abstract", json::array({"high", "delta"})}});
  put(ix, "d", {{"title", 42}, {"abstract", nullptr}});  // wrong types are not indexed

  // Terms of one query may come from different fields. b holds "delta" in its title and "river" in
  // its abstract, so it matches in any text field but not when both are limited to the abstract.
  const struct {
    std::vector<QueryTerm> q;
    std::vector<std::string> want;  // sorted
  } kCases[] = {
      {words(ix, {"delta"}), {"a", "b", "c"}},
      {words(ix, {"river", "delta"}), {"a", "b"}},
      {words(ix, {"nile", "delta", "river"}), {"a"}},
      {words(ix, {"high", "delta"}), {"c"}},
      {words(ix, {"delta", "absent"}), {}},
      {words(ix, {"nile", "wiki"}), {}},  // url is not indexed
      {{{"river", ix.FieldMask(0)}}, {"a"}},  // @title:river
      {{{"airline", ix.FieldMask(1)}, {"river", ix.FieldMask(1)}}, {"b"}},
      {{{"delta", ix.FieldMask(1)}, {"river", ix.FieldMask(1)}}, {}},  // "delta" is in b's title only
      {{{KeywordTerm("x"), ix.FieldMask(2)}}, {}},
      {words(ix, {"42"}), {}},
  };
  for (const auto& c : kCases) {
    // The search is run once more just to label a failure with what came back.
    SCOPED_TRACE(testing::PrintToString(keysOf(ix.Search(c.q, 0, 10))));
    TextIndex::Result r = ix.Search(c.q, 0, 10);
    auto got = keysOf(r);
    // Sorted because rank order is not under test here; total must still equal the count, as every
    // case has fewer than 10 matches.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r.total, static_cast<std::int64_t>(c.want.size()));
  }
}

TEST(ServerTextIndex, KeywordMatchesWholeValueOnly) {
  TextIndex ix = newIndex();
  put(ix, "k1", {{"id", "0-Fish_and_Chips"}});
  EXPECT_EQ(keysOf(ix.Search({{KeywordTerm("0-Fish_and_Chips"), ix.FieldMask(2)}}, 0, 10)),
            std::vector<std::string>{"k1"});
  // A keyword is matched case-sensitively against the whole value.
  EXPECT_EQ(ix.Search({{KeywordTerm("0-fish_and_chips"), ix.FieldMask(2)}}, 0, 10).total, 0);
  // The keyword value is not tokenized into words, and TextMask excludes id anyway.
  EXPECT_EQ(ix.Search(words(ix, {"fish_and_chips"}), 0, 10).total, 0);
}

TEST(ServerTextIndex, ReplacingADocumentReplacesItsPostings) {
  TextIndex ix = newIndex();
  put(ix, "k", {{"title", "old words"}});
  put(ix, "other", {{"title", "old"}});
  // Same key again: the first "k" and its postings go, so "old" is left only in "other" and Size
  // stays 2.
  put(ix, "k", {{"title", "new text"}});
  EXPECT_EQ(ix.Size(), 2u);
  EXPECT_EQ(keysOf(ix.Search(words(ix, {"old"}), 0, 10)), std::vector<std::string>{"other"});
  EXPECT_EQ(ix.Search(words(ix, {"words"}), 0, 10).total, 0);
  const auto r = ix.Search(words(ix, {"new"}), 0, 10);
  ASSERT_EQ(keysOf(r), std::vector<std::string>{"k"});
  EXPECT_EQ(*r.hits[0].source, R"({"title":"new text"})");

  EXPECT_TRUE(ix.Remove("k"));
  // The second Remove finds nothing and reports false.
  EXPECT_FALSE(ix.Remove("k"));
  EXPECT_EQ(ix.Search(words(ix, {"new"}), 0, 10).total, 0);
  EXPECT_EQ(ix.Keys(), std::vector<std::string>{"other"});
}

// One id rewritten many times, as a write run in overwrite mode does, among
// documents that stay: compaction and renumbering must keep every answer.
TEST(ServerTextIndex, ManyReplacementsKeepAnswersRight) {
  TextIndex ix = newIndex();
  // The 50 "stay" documents keep old, low document numbers that must survive every renumbering.
  for (int i = 0; i < 50; ++i) put(ix, "stay" + std::to_string(i), {{"title", "common stay"}});
  // "same" is replaced 5000 times and about 715 "gone" documents come and go, so dead postings
  // pile up on "common" far past half its list.
  for (int i = 0; i < 5000; ++i) {
    put(ix, "same", {{"title", "common round" + std::to_string(i)}});
    if (i % 7 == 0) put(ix, "gone" + std::to_string(i), {{"title", "common temp"}});
    if (i % 7 == 0) ix.Remove("gone" + std::to_string(i));
  }
  // 50 "stay" documents plus "same".
  EXPECT_EQ(ix.Size(), 51u);
  EXPECT_EQ(ix.Search(words(ix, {"common"}), 0, 100).total, 51);
  EXPECT_EQ(ix.Search(words(ix, {"temp"}), 0, 10).total, 0);
  // Only the last replacement's word survives; earlier round words are dead.
  EXPECT_EQ(ix.Search(words(ix, {"round4998"}), 0, 10).total, 0);
  EXPECT_EQ(keysOf(ix.Search(words(ix, {"common", "round4999"}), 0, 10)), std::vector<std::string>{"same"});
  // The places of the words moved with their postings.
  EXPECT_EQ(ix.Search(QueryNode::Phrase({"common", "stay"}, ix.TextMask()), 0, 100).total, 50);
  EXPECT_EQ(ix.Search(QueryNode::Phrase({"stay", "common"}, ix.TextMask()), 0, 100).total, 0);
  EXPECT_EQ(keysOf(ix.Search(QueryNode::Phrase({"common", "round4999"}, ix.TextMask()), 0, 10)),
            std::vector<std::string>{"same"});
}

TEST(ServerTextIndex, PlacesSkipStopWordsAndStayInOneFieldValue) {
  TextIndex ix = newIndex();
  // In a's title, "of" and "the" are stop words and take no place, so "delta" and "river" stand
  // side by side.
  put(ix, "a", {{"title", "Delta of the River"}, {"abstract", json::array({"nile delta", "river mouth"})}});
  // b's id holds "delta river" as a keyword, outside TextMask, so only its title makes the phrase.
  put(ix, "b", {{"title", "the delta, a river!"}, {"abstract", "river"}, {"id", "delta river"}});
  const auto phrase = [&](std::vector<std::string> w, std::uint32_t fields) {
    auto got = keysOf(ix.Search(QueryNode::Phrase(std::move(w), fields), 0, 10));
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(phrase({"delta", "river"}, ix.TextMask()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(phrase({"delta", "river"}, ix.FieldMask(1)), std::vector<std::string>{});  // two array elements
  EXPECT_EQ(phrase({"nile", "delta"}, ix.FieldMask(1)), std::vector<std::string>{"a"});
  // b ends its title with "river" and starts its abstract with it, but places never run across
  // fields.
  EXPECT_EQ(phrase({"river", "river"}, ix.TextMask()), std::vector<std::string>{});     // title, then abstract
  EXPECT_EQ(phrase({"delta", "river", "mouth"}, ix.TextMask()), std::vector<std::string>{});
}

// Unions walked whole go a window of documents at a time, probed ones by
// the parts' next documents: both must count and rank the same over many
// windows, with removed documents among them.
TEST(ServerTextIndex, UnionsOverManyDocuments) {
  TextIndex ix = newIndex();
  constexpr int kDocs = 9000;
  // "alpha" is in multiples of 3, "beta" in multiples of 5, "alps" in multiples of 7; "common" is
  // in all 9000.
  const auto title = [](int i) {
    std::string t = "common";
    if (i % 3 == 0) t += " alpha";
    if (i % 5 == 0) t += " beta";
    if (i % 7 == 0) t += " alps";
    return t;
  };
  for (int i = 0; i < kDocs; ++i) put(ix, "d" + std::to_string(i), {{"title", title(i)}});
  using Kind = QueryNode::Kind;
  const std::uint32_t all = ix.TextMask();
  const QueryNode alphaOrBeta = QueryNode::Of(Kind::kOr, {QueryNode::Term("alpha", all), QueryNode::Term("beta", all)});
  const QueryNode three = QueryNode::Of(Kind::kOr, {QueryNode::Term("alpha", all), QueryNode::Term("beta", all),
                                                    QueryNode::Term("alps", all)});
  const auto count = [&](auto keep, bool removedEven) {
    std::int64_t n = 0;
    for (int i = 0; i < kDocs; ++i) n += keep(i) && !(removedEven && i % 2 == 0);
    return n;
  };
  for (const bool removedEven : {false, true}) {
    SCOPED_TRACE(removedEven ? "after removing the even documents" : "all documents");
    EXPECT_EQ(ix.Search(alphaOrBeta, 0, 10).total, count([](int i) { return i % 3 == 0 || i % 5 == 0; }, removedEven));
    // "al" expands to "alpha" and "alps", both in the first kMaxPrefixTerms.
    EXPECT_EQ(ix.Search(QueryNode::Prefix("al", all), 0, 10).total,
              count([](int i) { return i % 3 == 0 || i % 7 == 0; }, removedEven));
    EXPECT_EQ(ix.Search(QueryNode::Of(Kind::kAnd, {alphaOrBeta, QueryNode::Term("alps", all)}), 0, 10).total,
              count([](int i) { return (i % 3 == 0 || i % 5 == 0) && i % 7 == 0; }, removedEven));
    // Only multiples of 105 hold all three words; they rank first, oldest first.
    EXPECT_EQ(keysOf(ix.Search(three, 0, 2)),
              removedEven ? (std::vector<std::string>{"d105", "d315"}) : (std::vector<std::string>{"d0", "d105"}));
    // The second pass runs with half the documents removed, so lists carry dead postings to skip.
    for (int i = 0; i < kDocs; i += 2) ix.Remove("d" + std::to_string(i));
  }
}

// A prefix stands for the first kMaxPrefixTerms live terms in byte order,
// whether they came before the dictionary was last sorted or after.
TEST(ServerTextIndex, PrefixTakesTheFirstTermsInByteOrder) {
  TextIndex ix = newIndex();
  auto term = [](int i) {
    char b[16];
    // Zero-padded so byte order follows the number.
    std::snprintf(b, sizeof b, "zz%04d", i);
    return std::string(b);
  };
  // 1500 documents, each holding its own term zz0300 .. zz1799 and the shared word "all".
  for (int i = 300; i < 1800; ++i) put(ix, term(i), {{"title", term(i) + " all"}});
  const auto prefixAnd = [&](const std::string& word) {
    return ix.Search(QueryNode::Of(QueryNode::Kind::kAnd, {QueryNode::Prefix("zz", ix.TextMask()),
                                                           QueryNode::Term(word, ix.TextMask())}),
                     0, 10)
        .total;
  };
  EXPECT_EQ(ix.Search(QueryNode::Prefix("zz", ix.TextMask()), 0, 10).total, 200);  // zz0300 .. zz0499
  EXPECT_EQ(prefixAnd(term(499)), 1);
  // zz0500 is past the first 200 terms, so the prefix leaves it out.
  EXPECT_EQ(prefixAnd(term(500)), 0);
  // zz1700 .. zz1799: 100 terms, under the cap.
  EXPECT_EQ(ix.Search(QueryNode::Prefix("zz17", ix.TextMask()), 0, 10).total, 100);
  EXPECT_EQ(ix.Search(QueryNode::Prefix("zz0300", ix.TextMask()), 0, 10).total, 1);
  // A document scores for every term of the prefix it holds.
  put(ix, "three", {{"abstract", "zz0301 zz0302 zz0303"}});
  put(ix, "two", {{"abstract", "zz0304 zz0305"}});
  EXPECT_EQ(keysOf(ix.Search(QueryNode::Prefix("zz", ix.TextMask()), 0, 2)),
            (std::vector<std::string>{"three", "two"}));
  ix.Remove("three");
  ix.Remove("two");

  // 100 new terms, fewer than the 1024 that make expandPrefix re-sort, so they stay in the
  // unsorted rest yet sort ahead of zz0300.
  for (int i = 0; i < 100; ++i) put(ix, term(i), {{"title", term(i)}});  // not yet sorted in
  EXPECT_EQ(prefixAnd(term(0)), 1);
  EXPECT_EQ(prefixAnd(term(399)), 1);
  // The window is now zz0000 .. zz0099 and zz0300 .. zz0399.
  EXPECT_EQ(prefixAnd(term(400)), 0);
  EXPECT_EQ(ix.Search(QueryNode::Prefix("zz", ix.TextMask()), 0, 10).total, 200);

  // Terms whose documents are all gone do not count.
  for (int i = 0; i < 100; ++i) ix.Remove(term(i));
  // With their only documents removed, zz0000 .. zz0099 have no live posting, and the window
  // returns to zz0300 .. zz0499.
  EXPECT_EQ(prefixAnd(term(499)), 1);
  // Only "three" and "two" put these terms in an abstract, and both are removed.
  EXPECT_EQ(ix.Search(QueryNode::Prefix("zz", ix.FieldMask(1)), 0, 10).total, 0);
}

TEST(ServerTextIndex, RanksByTermFrequencyThenAgeAndPages) {
  TextIndex ix = newIndex();
  put(ix, "once", {{"abstract", "lake"}});
  put(ix, "thrice", {{"abstract", "lake lake lake"}});
  // The documents differ only in how often "lake" occurs; "once" and "once2" tie and rank by age.
  put(ix, "twice", {{"title", "lake"}, {"abstract", "lake"}});
  put(ix, "once2", {{"abstract", "lake"}});
  const auto q = words(ix, {"lake"});
  EXPECT_EQ(keysOf(ix.Search(q, 0, 10)), (std::vector<std::string>{"thrice", "twice", "once", "once2"}));
  // offset 1, limit 2 skips "thrice" and stops after "once".
  EXPECT_EQ(keysOf(ix.Search(q, 1, 2)), (std::vector<std::string>{"twice", "once"}));
  // limit 0 keeps no hits but still counts every match.
  const auto counted = ix.Search(q, 0, 0);
  EXPECT_EQ(counted.total, 4);
  EXPECT_TRUE(counted.hits.empty());
  // An offset past every match leaves no hits but the full total.
  EXPECT_EQ(ix.Search(q, 10, 5).total, 4);
}

TEST(ServerTextIndex, CheckFields) {
  EXPECT_EQ(TextIndex::CheckFields({{"a", {"a"}}, {"b", {"b"}}}), "");
  EXPECT_EQ(TextIndex::CheckFields({{"a", {"a"}}, {"a", {"b"}}}), "duplicate field 'a'");
  EXPECT_EQ(TextIndex::CheckFields({{"a", {}}}), "field 'a' has an empty path");
  std::vector<FieldSpec> many;
  // 33 fields of the default indexed text kind, one more than kMaxSearchableFields.
  for (int i = 0; i < 33; ++i) many.push_back({"f" + std::to_string(i), {"x"}});
  EXPECT_EQ(TextIndex::CheckFields(many), "more than 32 searchable fields");
  // A numeric field is not searchable, leaving 32.
  many.back().kind = FieldKind::kNumeric;
  EXPECT_EQ(TextIndex::CheckFields(many), "");
}

}  // namespace
}  // namespace searchserver
