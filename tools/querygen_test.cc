// ctest-labels: threads
// searchbench-queries on generated dumps (wikigen: Zipf-distributed words,
// so every band is populated), checked against an index the test builds
// itself with plain maps: every query's terms in their band, every query
// matching a document.
#include "querygen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fixture/run_program.h"
#include "fixture/temp_dir.h"
#include "input/loaddocument.h"
#include "input/queries.h"
#include "input/words.h"

namespace searchbench {

namespace {

using fixture::RunProgram;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Line {
  std::string category, query;
};

// The lines of a query file after its first; fails the test on a line
// without a tab.
std::vector<Line> ParseQueryFile(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "#searchbench-queries 1");
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << line;
    if (tab == std::string::npos) continue;
    lines.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return lines;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

// The dump's index, made the plain way: per term (no stop word) the set of
// its documents, the bands, and every abstract's words.
struct Reference {
  std::map<std::string, std::set<std::uint32_t>> docs;
  std::map<std::string, Band> band;
  std::vector<std::vector<std::string>> abstracts;

  explicit Reference(const std::string& dump) {
    std::uint32_t n = 0;
    std::map<std::string, std::size_t> firstSeen;
    auto add = [&](const std::string& w) {
      firstSeen.emplace(w, firstSeen.size());
      if (!IsStopWord(w)) docs[w].insert(n);
    };
    Status s = ReadWikiArticlesFromFile(dump, UINT64_MAX, [&](const WikiArticle& a) {
      abstracts.push_back(SplitWords(a.abstract));
      for (const std::string& w : SplitWords(a.title)) add(w);
      for (const std::string& w : abstracts.back()) add(w);
      ++n;
    });
    EXPECT_TRUE(s.Ok()) << s.Text();
    // (-df, first seen, term) sorts the most frequent first, ties in order
    // of first appearance.
    std::vector<std::tuple<std::size_t, std::size_t, std::string>> ranked;
    std::size_t maxDf = 0;
    for (const auto& [term, set] : docs) {
      maxDf = std::max(maxDf, set.size());
      if (set.size() >= 2) ranked.emplace_back(SIZE_MAX - set.size(), firstSeen[term], term);
    }
    std::sort(ranked.begin(), ranked.end());
    if (ranked.size() > 50000) ranked.resize(50000);
    for (const auto& [negDf, seen, term] : ranked) {
      const std::size_t df = SIZE_MAX - negDf;
      band[term] = df * 10 >= maxDf ? Band::kHigh : df * 100 >= maxDf ? Band::kMed : Band::kLow;
    }
  }

  Band BandOf(const std::string& term) const {
    const auto it = band.find(term);
    return it == band.end() ? Band::kNone : it->second;
  }
  const std::set<std::uint32_t>& Docs(const std::string& term) const {
    static const std::set<std::uint32_t> kNone;
    const auto it = docs.find(term);
    return it == docs.end() ? kNone : it->second;
  }

  // "" when the query's terms are in the category's bands and it matches a
  // document, else what is wrong.
  std::string Check(const Line& q) const {
    const std::string& c = q.category;
    auto inBand = [&](const std::string& t, Band b) {
      return BandOf(t) == b ? ""
                            : t + " is " + std::string(BandName(BandOf(t))) + ", not " +
                                  std::string(BandName(b));
    };
    auto both = [&](const std::string& a, const std::string& b) {
      for (std::uint32_t d : Docs(a))
        if (Docs(b).count(d) != 0) return true;
      return false;
    };
    if (c == "term-high" || c == "term-med" || c == "term-low") {
      const Band b = c == "term-high" ? Band::kHigh : c == "term-med" ? Band::kMed : Band::kLow;
      return inBand(q.query, b);
    }
    if (c.starts_with("and-") || c.starts_with("or-")) {
      const std::vector<std::string> t = Split(q.query, c.starts_with("and-") ? ' ' : '|');
      if (t.size() != 2 || t[0] == t[1]) return "not two terms";
      const Band second = c.ends_with("-low") ? Band::kLow : Band::kHigh;
      std::string why = inBand(t[0], Band::kHigh) + inBand(t[1], second);
      if (why.empty() && c.starts_with("and-") && !both(t[0], t[1])) why = "no document has both";
      return why;
    }
    if (c == "not") {
      const std::vector<std::string> t = Split(q.query, ' ');
      if (t.size() != 2 || !t[1].starts_with("-")) return "not \"a -b\"";
      const std::string b = t[1].substr(1);
      if (b[0] >= '0' && b[0] <= '9') return "-" + b + " reads as a negative number";
      std::string why = inBand(t[0], Band::kHigh) + inBand(b, Band::kMed);
      // A document with the first and no word beginning as the second does
      // (its first three letters): a stemming engine finds it too.
      const std::string family = b.substr(0, std::min<std::size_t>(3, b.size() - 1));
      std::set<std::uint32_t> out = Docs(t[0]);
      for (const auto& [term, docs] : this->docs)
        if (term.starts_with(family))
          for (std::uint32_t d : docs) out.erase(d);
      if (why.empty() && out.empty())
        why = "every document with the first has a word like the second";
      return why;
    }
    if (c == "prefix") {
      if (q.query.size() != 4 || q.query[3] != '*') return "not abc*";
      const std::string p = q.query.substr(0, 3);
      for (const auto& [term, b] : band)
        if (b == Band::kMed && term.starts_with(p)) return "";
      return "no Med term begins with " + p;
    }
    if (c == "phrase") {
      if (q.query.size() < 2 || q.query.front() != '"' || q.query.back() != '"') return "unquoted";
      const std::vector<std::string> t = Split(q.query.substr(1, q.query.size() - 2), ' ');
      if (t.size() != 2) return "not two words";
      if (BandOf(t[0]) == Band::kNone || BandOf(t[1]) == Band::kNone) return "a word not banded";
      for (const auto& words : abstracts)
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
          if (words[i] == t[0] && words[i + 1] == t[1]) return "";
      return "in no abstract side by side";
    }
    return "unknown category";
  }
};

class Generated : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixture::TempDir;
    dump_ = dir_->Path("dump.xml");
    auto r = RunProgram({WIKIGEN_BIN, "--docs", "3000", "--seed", "5", "-o", dump_});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs searchbench-queries with args; returns what it wrote to FILE.
  static std::string Generate(const std::vector<std::string>& args, std::string* err = nullptr) {
    const std::string out = dir_->Path("queries.txt");
    std::vector<std::string> argv = {QUERIES_BIN, "-f", dump_, "-o", out};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (err != nullptr) *err = r.err;
    return ReadFile(out);
  }

  static fixture::TempDir* dir_;
  static std::string dump_;
};

fixture::TempDir* Generated::dir_ = nullptr;
std::string Generated::dump_;

TEST_F(Generated, EveryCategoryInOrderWithItsTermsInBandAndAMatch) {
  std::string err;
  const std::vector<Line> lines = ParseQueryFile(Generate({"-per", "40", "-seed", "3"}, &err));
  // Only High may hold fewer distinct terms than asked: a Zipf vocabulary
  // has few very common words.
  EXPECT_EQ(err.find("left out"), std::string::npos) << err;
  const auto& all = AllCategories();
  ASSERT_EQ(lines.size(), all.size() * 40);
  const Reference ref(dump_);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].category, all[i / 40]) << i;
    EXPECT_EQ(ref.Check(lines[i]), "") << lines[i].category << "\t" << lines[i].query;
  }
  // The benchmark's reader takes the file with its categories.
  const std::string text = ReadFile(dir_->Path("queries.txt"));
  auto [set, err2] = ParseQueries(text, "queries.txt");
  ASSERT_TRUE(err2.Ok()) << err2.Text();
  EXPECT_EQ(set->Categories(), std::vector<std::string>(all.begin(), all.end()));
  ASSERT_EQ(set->Size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(set->At(i), lines[i].query);
    EXPECT_EQ(set->CategoryOf(i), i / 40);
  }
  // Distinct queries where the band has them.
  std::set<std::string> low;
  for (const Line& l : lines)
    if (l.category == "term-low") low.insert(l.query);
  EXPECT_EQ(low.size(), 40u);
}

TEST_F(Generated, TheSameSeedGivesTheSameBytesFromAnyCompression) {
  const std::string a = Generate({"-seed", "11", "-per", "20"});
  EXPECT_EQ(ParseQueryFile(a).size(), 200u);
  EXPECT_EQ(Generate({"-seed", "11", "-per", "20"}), a);
  const std::string b = Generate({"-seed", "12", "-per", "20"});
  EXPECT_NE(b, a);
  // Another seed draws other queries in every category, not a shuffle of one set.
  std::map<std::string, std::set<std::string>> byA, byB;
  for (const Line& l : ParseQueryFile(a)) byA[l.category].insert(l.query);
  for (const Line& l : ParseQueryFile(b)) byB[l.category].insert(l.query);
  for (const auto& [category, queries] : byA)
    if (category != "term-high") {
      EXPECT_NE(queries, byB[category]) << category;
    }

  // A gzip or zstd copy of the dump is the same dump.
  for (const char* tool : {"gzip", "zstd"}) {
    auto r = RunProgram({"/bin/sh", "-c", std::string(tool) + " -kfq " + dump_});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  for (const char* packed : {".gz", ".zst"}) {
    const std::string out = dir_->Path("packed.txt");
    auto r =
        RunProgram({QUERIES_BIN, "-f", dump_ + packed, "-seed", "11", "-per", "20", "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(out), a) << packed;
  }
  // Without -o the file goes to standard output.
  auto r = RunProgram({QUERIES_BIN, "-f", dump_, "-seed", "11", "-per", "20"});
  EXPECT_EQ(r.out, a);
}

// -n N reads the documents a write run with -n N loads: the same file as
// from a dump that ends after them.
TEST_F(Generated, FirstDocumentsOnlyWithN) {
  const std::string whole = ReadFile(dump_);
  std::size_t end = 0;
  for (int i = 0; i < 1000; ++i) end = whole.find("</doc>", end) + 6;
  const std::string head = dir_->Path("head.xml");
  std::ofstream(head, std::ios::binary) << whole.substr(0, end) << "\n</feed>\n";
  const std::string out = dir_->Path("head.txt");
  auto r = RunProgram({QUERIES_BIN, "-f", head, "-per", "20", "-o", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::smatch docs;
  ASSERT_TRUE(std::regex_search(r.err, docs, std::regex("queries: (\\d+) documents,"))) << r.err;
  std::string err;
  EXPECT_EQ(Generate({"-per", "20", "-n", docs[1]}, &err), ReadFile(out));
  EXPECT_EQ(err.substr(0, err.find(',')), r.err.substr(0, r.err.find(',')));
  EXPECT_NE(Generate({"-per", "20", "-n", "0"}), ReadFile(out));  // 0: all of them
}

TEST_F(Generated, VeskSearchGetsTermsAndConjunctionsOnly) {
  std::string err;
  const std::vector<Line> lines =
      ParseQueryFile(Generate({"-e", "vesksearch", "-per", "10"}, &err));
  std::vector<std::string> categories;
  for (const Line& l : lines) {
    if (categories.empty() || categories.back() != l.category) categories.push_back(l.category);
    EXPECT_EQ(l.query.find_first_of("|\"*-"), std::string::npos) << l.query;
  }
  EXPECT_EQ(categories, (std::vector<std::string>{"term-high", "term-med", "term-low",
                                                  "and-high-high", "and-high-low"}));
  EXPECT_EQ(lines.size(), 50u);
  EXPECT_NE(err.find("searchbench-queries: vesksearch: left out or-high-high, or-high-low, "
                     "phrase, prefix, not (plain words express terms and conjunctions only)\n"),
            std::string::npos)
      << err;
}

TEST(Program, RefusesBadOptionsAndUnreadableDumps) {
  fixture::TempDir dir;
  const std::string dump = dir.Write("d.xml", "<feed><doc><title>A</title></doc></feed>");
  const struct {
    std::vector<std::string> args;
    std::string firstLine;  // of standard error
    bool usage;
  } kCases[] = {
      {{}, "no dump: -f DUMP is required", true},
      {{"-f", dump, "-e", "elastic"},
       "invalid value \"elastic\" for flag -e: want redisearch or vesksearch",
       true},
      {{"-f", dump, "-per", "0"}, "invalid value 0 for flag -per: want 1 to 1000000", true},
      {{"-f", dump, "-per", "1000001"},
       "invalid value 1000001 for flag -per: want 1 to 1000000",
       true},
      {{"-f", dump, "-per", "-3"}, "", true},
      {{"-f", dump, "-bogus", "1"}, "", true},
      {{"-f", dump, "extra"}, "unexpected argument: \"extra\"", true},
      {{"-f", dir.Path("missing.xml")},
       "searchbench-queries: open " + dir.Path("missing.xml") + ": no such file or directory",
       false},
      {{"-f", dir.Write("bad.xml", "<doc><title>fish & chips</title>")},
       "searchbench-queries: XML syntax error on line 1: invalid character entity & (no "
       "semicolon)",
       false},
      {{"-f", dump}, "", false},  // one document: no term in two
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv = {QUERIES_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv);
    SCOPED_TRACE(testing::PrintToString(c.args) + "\n" + r.err);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    if (!c.firstLine.empty()) {
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine);
    }
    EXPECT_EQ(r.err.find("Usage of " QUERIES_BIN ":\n") != std::string::npos, c.usage);
  }
  auto r = RunProgram({QUERIES_BIN, "-f", dump});
  EXPECT_NE(r.err.find("searchbench-queries: no query can be made from " + dump + "\n"),
            std::string::npos);
}

// A small real dump has no Low band: those categories are left out, said
// so, and the rest written.
TEST(Program, SmallDumpLeavesOutWhatItCannotMake) {
  fixture::TempDir dir;
  const std::string out = dir.Path("q.txt");
  auto r = RunProgram({QUERIES_BIN, "-f",
                       SEARCHBENCH_DATA_DIR "/wikipedia-abstract/goedesearch-simple.xml", "-per",
                       "5", "-o", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("searchbench-queries: 345 documents, "), std::string::npos) << r.err;
  for (const char* c : {"term-low", "and-high-low", "or-high-low"})
    EXPECT_NE(r.err.find(std::string("searchbench-queries: ") + c +
                         ": left out: the dump has no Low term\n"),
              std::string::npos)
        << r.err;
  std::map<std::string, int> counts;
  for (const Line& l : ParseQueryFile(ReadFile(out))) ++counts[l.category];
  EXPECT_EQ(counts, (std::map<std::string, int>{{"term-high", 5},
                                                {"term-med", 5},
                                                {"and-high-high", 5},
                                                {"or-high-high", 5},
                                                {"phrase", 5},
                                                {"prefix", 5},
                                                {"not", 5}}));
}

// When fewer distinct queries exist than asked, those found are used in
// turn, and the note says so.
TEST(MakeQuerySet, FewPossibleQueriesAreUsedInTurn) {
  Corpus corpus;
  corpus.Add("Alpha", "alpha beta, the gamma");
  corpus.Add("Beta", "alpha beta delta");
  corpus.Add("Alpha", "gamma");
  corpus.Finish();
  EXPECT_EQ(corpus.Documents(), 3u);
  EXPECT_EQ(corpus.MaxDf(), 3u);  // alpha; "the" is a stop word
  ASSERT_TRUE(corpus.Find("alpha").has_value());
  EXPECT_EQ(corpus.BandOf(*corpus.Find("alpha")), Band::kHigh);
  EXPECT_EQ(corpus.BandOf(*corpus.Find("delta")), Band::kNone);  // in one document
  EXPECT_FALSE(corpus.Find("zeta").has_value());
  const std::uint32_t beta = *corpus.Find("beta");
  EXPECT_EQ(std::vector<std::uint32_t>(corpus.Postings(beta).begin(), corpus.Postings(beta).end()),
            (std::vector<std::uint32_t>{0, 1}));

  const QuerySetPlan plan = MakeQuerySet(corpus, QueryDialect::kRediSearch, 4, 1);
  std::map<std::string, std::vector<std::string>> got;
  for (const GeneratedQuery& q : plan.queries) got[std::string(q.category)].push_back(q.text);
  // alpha, beta and gamma are all High; "alpha beta" is the one phrase of
  // two banded words side by side ("beta, the gamma" has a stop word between).
  ASSERT_EQ(got["phrase"].size(), 4u);
  for (const std::string& q : got["phrase"]) EXPECT_EQ(q, "\"alpha beta\"");
  ASSERT_EQ(got["term-high"].size(), 4u);
  EXPECT_EQ(got["term-high"][3], got["term-high"][0]);  // three terms, used in turn
  EXPECT_EQ(got.count("not"), 0u);                      // no Med term
  const std::string notes = testing::PrintToString(plan.notes);
  EXPECT_NE(notes.find("term-high: 3 distinct queries found, used in turn for 4"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("not: left out: the dump has no Med term"), std::string::npos) << notes;
  EXPECT_NE(notes.find("phrase: 1 distinct queries found"), std::string::npos) << notes;
}

}  // namespace

}  // namespace searchbench
