/*
 * Checks ParseFtQuery three ways: the tree it builds for each accepted query, printed as compact
 * text by show; the exact error text for each refused query; and, over a small hand-filled
 * TextIndex, the documents and totals that each kind of query finds through TextIndex::Search.
 * Each table runs under SCOPED_TRACE, so a failure names its query. The last test also removes and
 * replaces documents, and checks that no kind of query still finds their old text.
 */
#include "query.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testindex.h"

namespace searchserver {
namespace {

using nlohmann::json;

// Three text fields and one keyword field, all indexed. The constructor gives them the bits 1, 2,
// 4 and 8 in that order, so TextMask() is 7. The id bit lies outside it, which is why @id: is
// refused as not a searchable text field.
TextIndex newIndex() {
  return TextIndex({{"title", {"title"}, FieldKind::kText, true},
                    {"abstract", {"abstract"}, FieldKind::kText, true},
                    {"tags", {"tags"}, FieldKind::kText, true},
                    {"id", {"id"}, FieldKind::kKeyword, true}});
}

// A tree as text: and(..), or(..), -x, "a b", abc*, and "title:" before a
// leaf whose fields are not all the text fields.
std::string show(const QueryNode& n, const TextIndex& ix) {
  using Kind = QueryNode::Kind;
  // The prefix is built for every node, but only leaves print it, and a leaf over all three text
  // fields prints bare. Each field whose bit is set adds its name and a colon, so a mask of title
  // and tags would print title:tags:river.
  std::string fields;
  if (n.fields != ix.TextMask()) {
    for (std::size_t f = 0; f < ix.Fields().size(); ++f) {
      if (n.fields & ix.FieldMask(static_cast<int>(f))) fields += ix.Fields()[f].name + ":";
    }
  }
  std::string parts;
  // Children are printed recursively and joined with single spaces; a kNot node holds one child,
  // which gives -x.
  for (const QueryNode& c : n.children) parts += (parts.empty() ? "" : " ") + show(c, ix);
  switch (n.kind) {
    case Kind::kTerm:
      return fields + n.words[0];
    case Kind::kPrefix:
      return fields + n.words[0] + "*";
    case Kind::kPhrase: {
      std::string words;
      for (const std::string& w : n.words) words += (words.empty() ? "" : " ") + w;
      return fields + "\"" + words + "\"";
    }
    case Kind::kAnd:
      return "and(" + parts + ")";
    case Kind::kOr:
      return "or(" + parts + ")";
    case Kind::kNot:
      return "-" + parts;
  }
  return "?";
}

TEST(ServerFtQuery, ParsesIntoTrees) {
  const TextIndex ix = newIndex();
  const struct {
    std::string query, tree;
  } kCases[] = {
      {"River", "river"},
      {"river  DELTA", "and(river delta)"},
      {"river-delta, nile", "and(river delta nile)"},  // words split as in documents
      {"river|delta", "or(river delta)"},
      {"river | delta", "or(river delta)"},
      // Union binds looser than intersection, as RediSearch 1.2 reads it.
      {"alpha beta|gamma delta", "or(and(alpha beta) and(gamma delta))"},
      {"alpha|beta gamma|delta", "or(alpha and(beta gamma) delta)"},
      {"(alpha|beta) gamma", "and(or(alpha beta) gamma)"},
      {"((alpha beta)) gamma", "and(alpha beta gamma)"},
      {"\"river delta\"", "\"river delta\""},
      {"\"River, DELTA!\" nile", "and(\"river delta\" nile)"},
      {"\"river\"", "river"},
      {"riv*", "riv*"},
      {"RIV* nile", "and(riv* nile)"},
      {"high -med", "and(high -med)"},
      {"-med", "-med"},
      {"-med high", "and(-med high)"},
      {"river -\"river delta\" -(lake|sea) -ab*", "and(river -\"river delta\" -or(lake sea) -ab*)"},
      {"@title:river delta", "and(title:river delta)"},
      {"@title:river-delta", "and(title:river title:delta)"},
      {"@title:(river|lake) dam", "and(or(title:river title:lake) dam)"},
      {"@title:\"river delta\"|@tags:riv*", "or(title:\"river delta\" tags:riv*)"},
      {"-@title:river", "-title:river"},
      {"@title:(@abstract:x)", "x"},  // no field is both: fields 0, matching nothing
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    QueryNode q;
    std::string err;
    // ASSERT stops the test at the first query that fails to parse, and shows err as the reason.
    ASSERT_TRUE(ParseFtQuery(c.query, ix, &q, &err)) << err;
    EXPECT_EQ(show(q, ix), c.tree);
  }
  // show prints a leaf whose mask is 0 with no prefix, just like one over every text field, so the
  // empty mask left by @title: around @abstract: is checked on q.fields directly.
  QueryNode q;
  std::string err;
  ASSERT_TRUE(ParseFtQuery("@title:(@abstract:x)", ix, &q, &err));
  EXPECT_EQ(q.fields, 0u);
}

TEST(ServerFtQuery, RefusesMalformedQueries) {
  const TextIndex ix = newIndex();
  const struct {
    std::string query, err;
  } kCases[] = {
      {"\"river delta", "unbalanced quote"},
      {"river \"delta\" \"", "unbalanced quote"},
      {"river|", "'|' needs words on both sides"},
      {"|river", "'|' needs words on both sides"},
      {"river||delta", "'|' needs words on both sides"},
      {"river | , ", "'|' needs words on both sides"},
      {"(river|)", "'|' needs words on both sides"},
      {"-", "'-' must stand right before a word, a phrase or a group"},
      {"river -", "'-' must stand right before a word, a phrase or a group"},
      {"- river", "'-' must stand right before a word, a phrase or a group"},
      {"--river", "'-' must stand right before a word, a phrase or a group"},
      {"-|river", "'-' must stand right before a word, a phrase or a group"},
      {"-,", "no word to negate after '-'"},
      {"*", "'*' must follow a word"},
      {"river *", "'*' must follow a word"},
      {"\"river delta\"*", "'*' must follow a word"},
      {"r*", "a prefix needs 2 or more characters before '*': 'r*'"},
      {"é*", "a prefix needs 2 or more characters before '*': 'é*'"},
      {"riv*er", "'*' must end a word: 'riv*'"},
      {"riv**", "'*' must end a word: 'riv*'"},
      {"a.b*", "a prefix must be one word: 'a.b*'"},
      {"\"riv* delta\"", "a phrase cannot hold '*': \"riv* delta\""},
      {"\"the nile\"", "the stop word 'the' cannot stand in a phrase"},
      {"\"\"", "no word between the quotes"},
      {"\" , \"", "no word between the quotes"},
      {"()", "no word between '(' and ')'"},
      {"(river", "unbalanced '('"},
      {"river)", "unbalanced ')'"},
      {std::string(33, '(') + "x" + std::string(33, ')'), "parentheses nested deeper than 32"},
      {"@nope:x", "unknown field 'nope'"},
      {"@id:x", "field 'id' is not a searchable text field"},
      {"@title:", "no word after @title:"},
      {"@title: river", "no word after @title:"},
      {"@title river", "'@title' is not of the form @field:word"},
      {"@:river", "'@:river' is not of the form @field:word"},
      {"@title:-river", "a '-' goes before the @field: it negates"},
      {"river~2", "unsupported character '~' in 'river~2'"},
      {"a@b", "unsupported character '@' in 'a@b'"},
      {"title:river", "unsupported character ':' in 'title:river'"},
      {" ,. ", "the query holds no word"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    QueryNode q;
    std::string err;
    EXPECT_FALSE(ParseFtQuery(c.query, ix, &q, &err));
    // Error texts are compared whole, so any change to a parser message must change this table
    // too.
    EXPECT_EQ(err, c.err);
  }
  // The 32nd level is still fine.
  QueryNode q;
  std::string err;
  // Thirty-two levels, equal to kMaxQueryDepth, still parse; the table's 33 levels are refused.
  EXPECT_TRUE(ParseFtQuery(std::string(32, '(') + "x" + std::string(32, ')'), ix, &q, &err)) << err;

  // The only searchable field here is a keyword, so the text mask is empty and even a single plain
  // word is refused.
  const TextIndex keywordsOnly({{"id", {"id"}, FieldKind::kKeyword, true}});
  EXPECT_FALSE(ParseFtQuery("river", keywordsOnly, &q, &err));
  EXPECT_EQ(err, "the index has no searchable text field");
}

// Searches ix for query; the keys of every match, sorted, and the total.
std::pair<std::vector<std::string>, std::int64_t> matches(const TextIndex& ix,
                                                          std::string_view query) {
  QueryNode q;
  std::string err;
  // This is EXPECT, not ASSERT, because a function that returns a value cannot use gtest's fatal
  // assertions; a failed parse is reported, and whatever tree results is still searched.
  EXPECT_TRUE(ParseFtQuery(query, ix, &q, &err)) << err;
  // A limit of 100 exceeds the six documents, so every match comes back. The hits arrive in score
  // order, hence the sort before comparing.
  const TextIndex::Result r = ix.Search(q, 0, 100);
  std::vector<std::string> keys = keysOf(r);
  std::sort(keys.begin(), keys.end());
  return {keys, r.total};
}

TEST(ServerFtQuery, EveryKindOfQueryOverASmallIndex) {
  TextIndex ix = newIndex();
  put(ix, "d1", {{"title", "River Delta"}, {"abstract", "The Nile delta of the river lies north"}});
  put(ix, "d2", {{"title", "Airline"}, {"abstract", "An airline from the river city"}});
  put(ix, "d3", {{"title", "Mountain"}, {"abstract", "High peaks above the delta river"}});
  put(ix, "d4", {{"title", "Lake"}, {"abstract", "Quiet water, high and med"}});
  // The tags of d5 are an array, and each element numbers its words afresh one place further on,
  // so river and delta are not side by side there and @tags:"river delta" finds nothing.
  put(ix, "d5",
      {{"title", "High River"}, {"abstract", "Nothing here"}, {"tags", {"river", "delta"}}});
  // "Riverside" is a single term: rivers* and "Riverside" find it, but river does not.
  put(ix, "d6", {{"title", "Riverside"}, {"abstract", "river river delta delta"}});

  const struct {
    std::string query;
    std::vector<std::string> want;
  } kCases[] = {
      {"river", {"d1", "d2", "d3", "d5", "d6"}},
      {"river delta", {"d1", "d3", "d5", "d6"}},
      {"river-delta", {"d1", "d3", "d5", "d6"}},
      {"the", {"d1", "d2", "d3"}},  // stop words stay terms of their own
      // Unions, counted once per document, and their precedence.
      {"river|lake", {"d1", "d2", "d3", "d4", "d5", "d6"}},
      {"airline|lake", {"d2", "d4"}},
      {"airline river|lake", {"d2", "d4"}},
      {"lake|airline river", {"d2", "d4"}},
      {"(lake|airline) river", {"d2"}},
      // Phrases: side by side, in order, in one field, stop words taking no
      // place, never across two fields or two elements of an array.
      {"\"river delta\"", {"d1", "d6"}},
      {"\"delta river\"", {"d1", "d3"}},  // "delta of the river", "the delta river"
      {"\"river delta delta\"", {"d6"}},
      {"\"nile river\"", {}},
      {"\"river nothing\"", {}},  // end of title, start of abstract
      {"@title:\"river delta\"", {"d1"}},
      {"@abstract:\"river delta\"", {"d6"}},
      {"@tags:\"river delta\"", {}},
      {"\"Riverside\"", {"d6"}},
      // Prefixes.
      {"riv*", {"d1", "d2", "d3", "d5", "d6"}},
      {"rivers*", {"d6"}},
      {"@title:riv*", {"d1", "d5", "d6"}},
      {"air* city", {"d2"}},
      {"zz*", {}},
      // Negations.
      {"high -med", {"d3", "d5"}},
      {"-river", {"d4"}},
      {"-airline -lake", {"d1", "d3", "d5", "d6"}},
      {"-river -lake", {}},
      {"-(river|lake)", {}},
      {"airline|-river", {"d2", "d4"}},
      {"river -\"river delta\"", {"d2", "d3", "d5"}},
      {"delta -@title:delta", {"d3", "d5", "d6"}},
      {"river -nosuchword", {"d1", "d2", "d3", "d5", "d6"}},
      {"nosuchword -river", {}},
      // @field: as always: the word right after it.
      {"@title:river delta", {"d1", "d5"}},
      {"@title:(river|lake)", {"d1", "d4", "d5"}},
      {"@tags:delta", {"d5"}},
  };
  // The total must equal the number of keys, since the limit exceeds every match count.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const auto [keys, total] = matches(ix, c.query);
    EXPECT_EQ(keys, c.want);
    EXPECT_EQ(total, static_cast<std::int64_t>(c.want.size()));
  }

  // A union scores a document for every part it matches: d4 holds three.
  QueryNode q;
  std::string err;
  ASSERT_TRUE(ParseFtQuery("peaks|water|lake|quiet", ix, &q, &err));
  EXPECT_EQ(keysOf(ix.Search(q, 0, 10)), (std::vector<std::string>{"d4", "d3"}));
  EXPECT_EQ(keysOf(ix.Search(q, 1, 10)), std::vector<std::string>{"d3"});
  EXPECT_EQ(ix.Search(q, 0, 0).total, 2);

  // Removed and replaced documents are gone from every kind of query.
  ASSERT_TRUE(ix.Remove("d6"));
  put(ix, "d1", {{"title", "Delta"}, {"abstract", "lies north"}});
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"\"river delta\"", {}},
           {"\"delta river\"", {"d3"}},
           {"rivers*", {}},
           {"-river", {"d1", "d4"}},
           {"lies|riverside", {"d1"}},
       }) {
    SCOPED_TRACE(query);
    EXPECT_EQ(matches(ix, query).first, want);
  }
}

}  // namespace
}  // namespace searchserver
