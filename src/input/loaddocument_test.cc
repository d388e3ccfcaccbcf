/*
 * Tests the two queue loaders, the article reader and the filter by feeding them XML strings
 * through an in-memory source, temporary files and the sample dumps, then draining the returned
 * queue and checking each document's id and content. Json renders the expected content from a Doc,
 * so each case states only the four fields. ExpectDocs requires a closed queue, which is how a
 * successful load ends. Failing loads are checked the other way round: the queue is still
 * returned, open and empty. The article reader is checked against the queue loader by rendering
 * its fields with the same Json and comparing document by document.
 */
#include "input/loaddocument.h"

#include "input/jsontext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace searchbench {

namespace {

// The sample dumps the repository carries (tests/data), set by the build.
const std::string kDataDir = SEARCHBENCH_DATA_DIR;

// One expected document: id is compared with the queued id, and all four fields go into the
// expected JSON content.
struct Doc {
  std::string id, title, url, abstract;
};

// Builds the exact content a loader is expected to queue; keys are set in alphabetical order, the
// order the sample documents in RealSamples show.
std::string Json(const Doc& d) {
  JsonObject o;
  o.Set("abstract", d.abstract);
  // The lengths are byte counts of the UTF-8 text, not character counts: "Anarchism" gives 9, and
  // a non-ASCII title counts each encoded byte.
  o.Set("abstract_len", static_cast<std::int64_t>(d.abstract.size()));
  o.Set("id", d.id);
  o.Set("title", d.title);
  o.Set("title_len", static_cast<std::int64_t>(d.title.size()));
  o.Set("url", d.url);
  o.Set("url_len", static_cast<std::int64_t>(d.url.size()));
  return JsonText(o);
}

// Takes every document of a closed queue.
std::vector<DocumentWrapper> Drain(DocumentQueue* docs) {
  // Copies each document Take hands out until it returns null; tests call this only on closed
  // queues, whose contents are all present.
  std::vector<DocumentWrapper> out;
  while (const DocumentWrapper* d = docs->Take()) out.push_back(*d);
  return out;
}

// Checks a successful load: closed queue, matching count, and each document's id and content, in
// order.
void ExpectDocs(DocumentQueue* docs, const std::vector<Doc>& want) {
  // An open queue here means the load took the error path, so the comparisons that follow would be
  // meaningless.
  ASSERT_TRUE(docs->Closed());
  // Count is read before Drain takes the documents out, so the reported count is checked
  // separately from the number actually taken.
  EXPECT_EQ(docs->Count(), want.size());
  std::vector<DocumentWrapper> got = Drain(docs);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Id, want[i].id) << "document " << i;
    EXPECT_EQ(got[i].Content, Json(want[i])) << "document " << i;
  }
}

// Loads a string as one client alone with no counter; "dump.xml" appears only in error texts.
Result<std::unique_ptr<DocumentQueue>> LoadString(std::string_view xml, std::uint64_t maxNum,
                                                  std::int64_t overwrite = 0) {
  xmltok::StringSource src(xml);
  return LoadWikiDocuments(&src, "dump.xml", maxNum, overwrite);
}

std::string Article(std::string_view title, std::string_view url, std::string_view abstract) {
  return "<doc><title>" + std::string(title) + "</title><url>" + std::string(url) +
         "</url><abstract>" + std::string(abstract) + "</abstract></doc>\n";
}

// Each case states what one input yields. The expectations show several rules: fields are trimmed
// but the id takes the last url path element before trimming ("/wiki/A/ " gives "6- "); an empty
// url gives the element "." and "///" gives "/"; text outside a field joins the next field; a
// nested end tag or self-closing tag drops the text gathered before it; only the exact "Wikipedia:
// " prefix is removed, after trimming; ids count accepted articles only, so filtered ones leave no
// gap.
TEST(LoadWiki, Fixtures) {
  // Shown by SCOPED_TRACE so a failing case can be told apart.
  const struct {
    const char* name;
    // Whole input, possibly several articles or none.
    std::string xml;
    // Expected documents in queue order; empty means the load succeeds but queues nothing.
    std::vector<Doc> want;
  } kCases[] = {
      {"typical article",
       "<feed>\n<doc>\n<title>Wikipedia: Anarchism</title>\n<url>https://en.wikipedia.org/wiki/"
       "Anarchism</url>\n<abstract>Anarchism is.</abstract>\n<links>\n<sublink linktype=\"nav\">"
       "<anchor>History</anchor><link>https://x/wiki/Anarchism#History</link></sublink>\n"
       "</links>\n</doc>\n</feed>\n",
       {{"0-Anarchism", "Anarchism", "https://en.wikipedia.org/wiki/Anarchism", "Anarchism is."}}},
      {"entities and references",
       Article("A &amp; B &#x263A;", "/wiki/A&amp;B", "x &lt;y&gt;"),
       {{"0-A&B", "A & B \xE2\x98\xBA", "/wiki/A&B", "x <y>"}}},
      {"cdata",
       Article("<![CDATA[x<y & z]]>", "/wiki/C", "a<![CDATA[]]>b"),
       {{"0-C", "x<y & z", "/wiki/C", "ab"}}},
      {"CR LF and lone CR",
       Article("T", "/wiki/T", "one\r\ntwo\rthree"),
       {{"0-T", "T", "/wiki/T", "one\ntwo\nthree"}}},
      {"prefixed names",
       "<w:doc><w:title>T</w:title><a:b:url>/wiki/No</a:b:url><w:url>/wiki/U</w:url></w:doc>",
       {{"0-U", "T", "/wiki/U", ""}}},
      {"self-closing tags",
       Article("T<br/>", "/wiki/T", "one<br/>two"),
       {{"0-T", "", "/wiki/T", "two"}}},
      {"text before a nested end tag is lost",
       Article("T", "/wiki/T", "one <b>two</b> three"),
       {{"0-T", "T", "/wiki/T", "three"}}},
      {"text before a start tag joins the next field",
       "<doc>ab<title>Tree</title><url>/wiki/T</url></doc>",
       {{"0-T", "abTree", "/wiki/T", ""}}},
      {"one-byte fields are kept", Article("X", "/", "&amp;"), {{"0-/", "X", "/", "&"}}},
      {"a lone white-space byte is dropped", Article(" ", "\t", "\n"), {{"0-.", "", "", ""}}},
      {"comment splits a field",
       Article("a<!-- c -->b", "/wiki/T", "x<?p?>y"),
       {{"0-T", "ab", "/wiki/T", "xy"}}},
      {"Wikipedia: prefix",
       Article("Wikipedia: Anarchism", "/1", "") + Article("Wikipedia:  Two", "/2", "") +
           Article("Wikipedia:Anarchism", "/3", "") + Article(" \tWikipedia: Tree \n", "/4", "") +
           Article("wikipedia: lower", "/5", ""),
       {{"0-1", "Anarchism", "/1", ""},
        {"1-2", " Two", "/2", ""},
        {"2-3", "Wikipedia:Anarchism", "/3", ""},
        {"3-4", "Tree", "/4", ""},
        {"4-5", "wikipedia: lower", "/5", ""}}},
      {"filter and near misses",
       Article("List of rivers", "/a", "x") + Article("Lists of rivers", "/b", "x") +
           Article("list of rivers", "/c", "x") + Article("Mercury (disambiguation)", "/d", "x") +
           Article("Mercury (Disambiguation)", "/e", "x") + Article("R", "/f", "#REDIRECT Foo") +
           Article("R", "/g", "#redirect Foo") + Article("R", "/h", "#Redirect Foo") +
           Article("R", "/i", " #REDIRECT trimmed first"),
       {{"0-b", "Lists of rivers", "/b", "x"},
        {"1-c", "list of rivers", "/c", "x"},
        {"2-e", "Mercury (Disambiguation)", "/e", "x"},
        {"3-h", "R", "/h", "#Redirect Foo"}}},
      {"url cases",
       Article("a", "https://en.wikipedia.org/wiki/Anarchism/", "") + Article("b", "NoSlash", "") +
           Article("c", "", "") + "<doc><title>d</title></doc>" + Article("e", "///", "") +
           Article("f", " /wiki/A ", "") + Article("g", "/wiki/A/ ", ""),
       {{"0-Anarchism", "a", "https://en.wikipedia.org/wiki/Anarchism/", ""},
        {"1-NoSlash", "b", "NoSlash", ""},
        {"2-.", "c", "", ""},
        {"3-.", "d", "", ""},
        {"4-/", "e", "///", ""},
        {"5-A ", "f", "/wiki/A", ""},
        {"6- ", "g", "/wiki/A/", ""}}},
      {"white space of several kinds",
       Article("\xC2\xA0\xE3\x80\x80Tree\xE2\x80\x83\t\xE2\x80\xAF", "\xE1\x9A\x80/u\xC2\x85",
               "\xE2\x80\x8B zero width is no space \xE2\x80\x8B"),
       {{"0-u\xC2\x85", "Tree", "/u", "\xE2\x80\x8B zero width is no space \xE2\x80\x8B"}}},
      {"fields outside a doc count for the next; the last of a name wins",
       "<title>Early</title><doc><url>/wiki/U</url><title>First</title><title>Second</title></doc>"
       "<doc><url>/wiki/V</url></doc>",
       {{"0-U", "Second", "/wiki/U", ""}, {"1-V", "", "/wiki/V", ""}}},
      {"an article cut off by the end of input is not queued",
       Article("A", "/a", "") + "<doc><title>B</title>",
       {{"0-a", "A", "/a", ""}}},
      {"mismatched end tags are no error",
       "<doc><title>T</url></doc></title>",
       {{"0-T", "", "T", ""}}},
      {"empty input", "", {}},
      {"no doc end tag", "<feed><title>x</title></feed>", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // 1000 is far above any case's article count, so maxNum never cuts a case short.
    auto [docs, err] = LoadString(c.xml, 1000);
    ASSERT_TRUE(err.Ok()) << err.Text();
    ExpectDocs(docs.get(), c.want);
  }
}

// Only overwrite == 1 replaces ids; 0, 2 and -1 all give normal ids. "List of B" is filtered, so C
// is the second accepted article and gets "1-C", not "2-C".
TEST(LoadWiki, OverwriteSetting) {
  const std::string xml = Article("A", "/wiki/A", "a") + Article("List of B", "/wiki/B", "b") +
                          Article("C", "/wiki/C", "c");
  const struct {
    std::int64_t overwrite;
    std::string id0, id1;
  } kCases[] = {{1, "overwrite_doc_id", "overwrite_doc_id"},
                {0, "0-A", "1-C"},
                {2, "0-A", "1-C"},
                {-1, "0-A", "1-C"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.overwrite);
    // maxNum 10 exceeds the two accepted articles, so every case reads to the end.
    auto [docs, err] = LoadString(xml, 10, c.overwrite);
    ASSERT_TRUE(err.Ok());
    ExpectDocs(docs.get(), {{c.id0, "A", "/wiki/A", "a"}, {c.id1, "C", "/wiki/C", "c"}});
  }
}

TEST(LoadWiki, StopsAfterMaxNumDocuments) {
  // What follows the last wanted article is never read: the damage there is
  // no error.
  const std::string xml = Article("A", "/a", "") + Article("List of x", "/x", "") +
                          Article("B", "/b", "") + "<doc><bad";
  {
    // The filtered "List of x" does not count toward maxNum; the load stops after B, the second
    // accepted article, and "<doc><bad" is never reached.
    auto [docs, err] = LoadString(xml, 2);
    ASSERT_TRUE(err.Ok()) << err.Text();
    ExpectDocs(docs.get(), {{"0-a", "A", "/a", ""}, {"1-b", "B", "/b", ""}});
  }
  {
    // Overwritten ids stop at the same point: two documents and no error.
    auto [docs, err] = LoadString(xml, 2, 1);
    ASSERT_TRUE(err.Ok());
    EXPECT_EQ(docs->Count(), 2u);
  }
  {
    // With room for none, even a first token that ends a doc queues nothing.
    auto [docs, err] = LoadString("</doc>" + xml, 0);
    // With maxNum 0 the loader stops before queuing even the doc that "</doc>" ends.
    ASSERT_TRUE(err.Ok());
    ExpectDocs(docs.get(), {});
  }
  {
    auto [docs, err] = LoadString(xml, 3);
    EXPECT_EQ(err.Text(), "XML syntax error on line 4: unexpected end of input");
  }
}

// The clients of a plan load the same documents, numbered as one client
// alone would, and each queues its own: together every document once, with
// its id, and none reads further than the whole load would.
TEST(LoadWiki, AClientOfAPlanQueuesItsShare) {
  // Accepted articles are A to E, numbered 0 to 4; with maxNum 4 only 0 to 3 exist in the plan, so
  // E and the broken tail are never reached by any client.
  const std::string xml = Article("A", "/a", "") + Article("List of x", "/x", "") +
                          Article("B", "/b", "") + Article("C", "/c", "") + Article("D", "/d", "") +
                          Article("E", "/e", "") + "<doc><bad";
  const struct {
    Share share;
    std::vector<Doc> want;
  } kCases[] = {
      {{0, 1},
       {{"0-a", "A", "/a", ""},
        {"1-b", "B", "/b", ""},
        {"2-c", "C", "/c", ""},
        {"3-d", "D", "/d", ""}}},
      {{0, 3}, {{"0-a", "A", "/a", ""}, {"3-d", "D", "/d", ""}}},
      {{1, 3}, {{"1-b", "B", "/b", ""}}},
      {{2, 3}, {{"2-c", "C", "/c", ""}}},
      {{3, 5}, {{"3-d", "D", "/d", ""}}},
      {{4, 5}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.share.Text());
    xmltok::StringSource src(xml);
    // Trace for {0, 3}: documents j = 0..3 with j mod 3 = 0 are 0 and 3, giving A and D with their
    // whole-plan ids. For {4, 5} the only j with j mod 5 = 4 is 4, beyond maxNum, so nothing is
    // queued.
    auto [docs, err] = LoadWikiDocuments(&src, "dump.xml", 4, 0, nullptr, c.share);
    ASSERT_TRUE(err.Ok()) << err.Text();
    ExpectDocs(docs.get(), c.want);
  }
}

// Text is gathered only inside a doc, title, url or abstract element, so
// text around articles, or in elements the loader does not keep, is never
// held; long text arrives in pieces that make one field.
TEST(LoadWiki, WhereTextIsGathered) {
  {
    // "text before" and "around" lie outside any doc and are dropped; "around" precedes a stray
    // </title> without opening a field.
    auto [docs, err] = LoadString(
        "text before<feed>around</title><doc>ab<links>cd<title>T</title></links></doc>", 10);
    ASSERT_TRUE(err.Ok()) << err.Text();
    // "ab" is inside the doc; "cd" inside links, not kept.
    ExpectDocs(docs.get(), {{"0-.", "abT", "", ""}});
  }
  // A field a byte longer than the first piece: its last piece is one byte,
  // and no less part of the field.
  const std::string head = "<doc><url>/u</url><abstract>";
  // head plus abstract is 2^20 + extra bytes, so the abstract ends extra bytes past the first 2^20
  // bytes of input; 3 << 20 makes it span several more.
  for (std::size_t extra : {std::size_t{1}, std::size_t{2}, std::size_t{3} << 20}) {
    SCOPED_TRACE(extra);
    std::string abstract((std::size_t{1} << 20) - head.size() + extra, 'w');
    // Distinct first and last bytes show whether the first or last piece is lost or doubled.
    abstract.front() = 'A';
    abstract.back() = 'Z';
    auto [docs, err] = LoadString(head + abstract + "</abstract></doc>", 10);
    ASSERT_TRUE(err.Ok()) << err.Text();
    ExpectDocs(docs.get(), {{"0-u", "", "/u", abstract}});
  }
}

// Even where article A was complete before the fault, nothing stays queued: a failing load returns
// an open, empty queue.
TEST(LoadWiki, BadInputIsAnError) {
  const struct {
    std::string xml, want;
  } kCases[] = {
      {Article("A", "/a", "") + "<doc><title>fish & chips</title>",
       "XML syntax error on line 2: invalid character entity & (no semicolon)"},
      {"<doc>\n<title>&nbsp;</title>",
       "XML syntax error on line 2: invalid character entity &nbsp;"},
      {"<doc><title>\xC3\x28</title>", "XML syntax error on line 1: invalid UTF-8"},
      {"<doc><title>\x0B</title>", "XML syntax error on line 1: illegal character code U+000B"},
      {"<?xml version=\"1.1\"?><doc/>",
       "XML syntax error on line 1: unsupported XML version \"1.1\""},
      {"<?xml version=\"1.0\" encoding=\"latin1\"?>",
       "XML syntax error on line 1: unsupported encoding \"latin1\"; only UTF-8 is read"},
      {"<doc><title a=1>", "XML syntax error on line 1: expected quoted attribute value"},
      {"<doc>\n<!-- open", "XML syntax error on line 2: unexpected end of input"},
      {"<doc><![CDATA[open", "XML syntax error on line 1: unexpected end of input"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.xml);
    // maxNum 100 is above any case's article count, so each case reads up to its fault.
    auto [docs, err] = LoadString(c.xml, 100);
    ASSERT_FALSE(err.Ok());
    EXPECT_EQ(err.Text(), c.want);
    ASSERT_NE(docs, nullptr);
    // Open, not closed, is how a caller tells a failed load from an empty one.
    EXPECT_FALSE(docs->Closed());
    EXPECT_EQ(docs->Count(), 0u);
  }
}

// A missing path fails at open; a directory opens but fails at the first read, giving the "read"
// form.
TEST(LoadWiki, FileErrors) {
  const std::string missing = testing::TempDir() + "/no-such-dump.xml";
  auto [docs, err] = LoadWikiDocumentFromFile(missing, 10, 0);
  EXPECT_EQ(err.Text(), "open " + missing + ": no such file or directory");
  ASSERT_NE(docs, nullptr);
  EXPECT_FALSE(docs->Closed());
  EXPECT_EQ(docs->Count(), 0u);

  const std::string dir = testing::TempDir();
  auto [dirDocs, dirErr] = LoadWikiDocumentFromFile(dir, 10, 0);
  EXPECT_EQ(dirErr.Text(), "read " + dir + ": is a directory");
  EXPECT_FALSE(dirDocs->Closed());
}

// Each sample is read from the repository's data directory; the expectations fix counts, ids and
// rendered content.
TEST(LoadWiki, RealSamples) {
  const std::string dir = kDataDir + "/wikipedia-abstract/";
  {
    // 356 articles: 3 "List of" titles and 8 "(disambiguation)" titles are
    // dropped; the three one-byte abstracts are kept.
    auto [docs, err] = LoadWikiDocumentFromFile(dir + "goedesearch-simple.xml", 1000000000000, 0);
    ASSERT_TRUE(err.Ok()) << err.Text();
    // 356 articles less 3 "List of" titles and 8 "(disambiguation)" titles.
    ASSERT_EQ(docs->Count(), 345u);
    std::vector<DocumentWrapper> got = Drain(docs.get());
    EXPECT_EQ(got[0].Id, "0-Anarchism");
    EXPECT_TRUE(got[0].Content.starts_with(
        "{\"abstract\":\"Anarchism is a political philosophy and movement that is sceptical of "
        "authority"));
    EXPECT_TRUE(got[0].Content.ends_with(
        "\"id\":\"0-Anarchism\",\"title\":\"Anarchism\",\"title_len\":9,"
        "\"url\":\"https://en.wikipedia.org/wiki/Anarchism\",\"url_len\":39}"));
    // Article 69's abstract is the single byte ")", one of the one-byte abstracts that are kept.
    EXPECT_EQ(got[69].Content,
              Json({"69-Aruba", "Aruba", "https://en.wikipedia.org/wiki/Aruba", ")"}));
    // The id keeps the url's percent escapes as they are; they are not decoded.
    EXPECT_EQ(got[344].Id, "344-Casa_Batll%C3%B3");
  }
  {
    auto [docs, err] = LoadWikiDocumentFromFile(dir + "wikery-sample.xml", 100, 0);
    ASSERT_TRUE(err.Ok()) << err.Text();
    std::vector<DocumentWrapper> got = Drain(docs.get());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].Content,
              Json({"0-Ahmad_Reza_Pourdastan", "Ahmad Reza Pourdastan",
                    "http://en.wikipedia.org/wiki/Ahmad_Reza_Pourdastan",
                    "Ahmad Reza Pourdastan (Persian: \xD8\xA7\xD9\x85\xDB\x8C\xD8\xB1 "
                    "\xD8\xB3\xD8\xB1\xD8\xAA\xDB\x8C\xD9\xBE \xD8\xA7\xD8\xAD\xD9\x85\xD8\xAF"
                    "\xD8\xB1\xD8\xB6\xD8\xA7 \xD9\xBE\xD9\x88\xD8\xB1\xD8\xAF\xD8\xB3\xD8\xAA"
                    "\xD8\xA7\xD9\x86) is an Iranian general currently serving as commanding "
                    "officer of the ground forces of the Iranian Army.<Ref>"}));
    EXPECT_EQ(got[1].Id, "1-ECS_Electrochemistry_Letters");
    EXPECT_EQ(got[2].Id, "2-Alexander_Berntsson");
    EXPECT_EQ(got[3].Id, "3-Nad%C4%9B%C5%BEda_Ko%C5%A1tovalov%C3%A1");
  }
  {
    // Three documents with overwritten ids; the content still carries each article's real fields.
    auto [docs, err] = LoadWikiDocumentFromFile(dir + "toyfts-enwiki-latest-abstract1.xml", 3, 1);
    ASSERT_TRUE(err.Ok()) << err.Text();
    std::vector<DocumentWrapper> got = Drain(docs.get());
    ASSERT_EQ(got.size(), 3u);
    for (const auto& d : got) EXPECT_EQ(d.Id, "overwrite_doc_id");
    EXPECT_NE(got[2].Content.find("\"title\":\"Albedo\""), std::string_view::npos);
  }
}

// The article reader hands over exactly the fields the queue loader renders:
// each article's JSON made from them is the queued document, in order, over
// the samples (entities, non-ASCII text, dropped titles and stub abstracts).
TEST(ReadWikiArticles, SameArticlesAsTheWriteLoader) {
  const std::string dir = kDataDir + "/wikipedia-abstract/";
  for (const char* name :
       {"goedesearch-simple.xml", "wikery-sample.xml", "toyfts-enwiki-latest-abstract1.xml"}) {
    SCOPED_TRACE(name);
    auto [docs, err] = LoadWikiDocumentFromFile(dir + name, UINT64_MAX, 0);
    ASSERT_TRUE(err.Ok()) << err.Text();
    std::vector<DocumentWrapper> want = Drain(docs.get());
    std::vector<Doc> got;
    // The views are valid only during the callback, so each field is copied into a std::string
    // before the call returns.
    Status status = ReadWikiArticlesFromFile(dir + name, UINT64_MAX, [&](const WikiArticle& a) {
      got.push_back(
          {std::string(a.id), std::string(a.title), std::string(a.url), std::string(a.abstract)});
    });
    ASSERT_TRUE(status.Ok()) << status.Text();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].Id) << i;
      // Comparing rendered JSON checks all four fields, including trimming and the removed title
      // prefix.
      EXPECT_EQ(Json(got[i]), want[i].Content) << i;
    }
  }
}

// The reader counts articles in docsQueued although it queues nothing, stops after maxNum accepted
// articles, and hands over what precedes a fault before reporting it.
TEST(ReadWikiArticles, StopsAtMaxNumAndReportsErrors) {
  const std::string xml = Article("A", "u/a", "x") + Article("List of b", "u/b", "y") +
                          Article("C", "u/c", "z") + "<doc><title>fish & chips</title>";
  std::vector<std::string> ids;
  auto collect = [&](const WikiArticle& a) { ids.emplace_back(a.id); };
  xmltok::StringSource two(xml);
  LoadCounter counter;
  ASSERT_TRUE(ReadWikiArticles(&two, "dump.xml", 2, collect, &counter).Ok());
  EXPECT_EQ(ids, (std::vector<std::string>{"0-a", "1-c"}));
  EXPECT_EQ(counter.docsQueued.load(), 2u);

  ids.clear();
  xmltok::StringSource all(xml);
  Status status = ReadWikiArticles(&all, "dump.xml", UINT64_MAX, collect);
  EXPECT_EQ(status.Text(), "XML syntax error on line 4: invalid character entity & (no semicolon)");
  EXPECT_EQ(ids.size(), 2u);  // what came before the fault was handed over

  const std::string missing = testing::TempDir() + "/no-such-dump.xml";
  EXPECT_EQ(ReadWikiArticlesFromFile(missing, 10, collect).Text(),
            "open " + missing + ": no such file or directory");
}

// Binary mode keeps the bytes as given; the unnamed stream is closed at the end of its statement,
// so the file is complete before the path is returned.
std::string WriteTemp(const std::string& name, std::string_view bytes) {
  std::string path = testing::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The bytes start with a UTF-8 byte-order mark and are not valid JSON, showing that content is
// queued unparsed and unstripped.
TEST(LoadBigJson, EveryDocumentSharesTheFile) {
  const std::string bytes = "\xEF\xBB\xBF{\"not\": json at all\n";
  const std::string path = WriteTemp("big.json", bytes);
  const struct {
    std::int64_t overwrite;
    std::vector<std::string> ids;
  } kCases[] = {{0, {"0", "1", "2"}},
                {2, {"0", "1", "2"}},
                {-1, {"0", "1", "2"}},
                {1, {"overwrite_doc_id", "overwrite_doc_id", "overwrite_doc_id"}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.overwrite);
    auto [docs, err] = LoadBigJsonDocumentFromFile(path, 3, c.overwrite);
    ASSERT_TRUE(err.Ok()) << err.Text();
    ASSERT_TRUE(docs->Closed());
    EXPECT_EQ(docs->Count(), 3u);
    std::vector<DocumentWrapper> got = Drain(docs.get());
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Id, c.ids[i]);
      EXPECT_EQ(got[i].Content, bytes);
      // Equal data pointers show every document refers to one copy of the file's bytes.
      EXPECT_EQ(got[i].Content.data(), got[0].Content.data()) << "one copy of the bytes";
    }
  }
}

// maxNum 5 gives plan ids 0 to 4. {0, 2} keeps 0, 2 and 4; {2, 7} keeps only 2; {5, 7} keeps none,
// since j = 5 is beyond the plan.
TEST(LoadBigJson, AClientOfAPlanQueuesItsShare) {
  const std::string path = WriteTemp("share.json", "{}");
  const struct {
    Share share;
    std::vector<std::string> ids;
  } kCases[] = {{{0, 2}, {"0", "2", "4"}}, {{1, 2}, {"1", "3"}}, {{2, 7}, {"2"}}, {{5, 7}, {}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.share.Text());
    auto [docs, err] = LoadBigJsonDocumentFromFile(path, 5, 0, nullptr, c.share);
    ASSERT_TRUE(err.Ok()) << err.Text();
    EXPECT_EQ(docs->Count(), c.ids.size());
    std::vector<std::string> got;
    for (const DocumentWrapper& d : Drain(docs.get())) got.emplace_back(d.Id);
    EXPECT_EQ(got, c.ids);
  }
}

// An empty file still yields maxNum documents with empty content; maxNum 0 yields a closed, empty
// queue.
TEST(LoadBigJson, EdgeCounts) {
  const std::string empty = WriteTemp("empty.json", "");
  {
    auto [docs, err] = LoadBigJsonDocumentFromFile(empty, 2, 0);
    ASSERT_TRUE(err.Ok());
    std::vector<DocumentWrapper> got = Drain(docs.get());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Id, "1");
    EXPECT_EQ(got[1].Content, "");
  }
  {
    auto [docs, err] = LoadBigJsonDocumentFromFile(empty, 0, 0);
    ASSERT_TRUE(err.Ok());
    EXPECT_TRUE(docs->Closed());
    EXPECT_EQ(docs->Count(), 0u);
  }
  {
    // More documents than memory could hold: refused, not attempted.
    auto [docs, err] = LoadBigJsonDocumentFromFile(empty, std::uint64_t{1} << 62, 0);
    // 2^62 documents are refused up front; the text begins "load <path>:" with the count, and the
    // queue stays open and empty.
    EXPECT_FALSE(err.Ok());
    EXPECT_TRUE(err.Text().starts_with("load " + empty + ": 4611686018427387904 documents"));
    EXPECT_FALSE(docs->Closed());
    EXPECT_EQ(docs->Count(), 0u);
  }
}

TEST(LoadBigJson, FileErrors) {
  const std::string missing = testing::TempDir() + "/no-such.json";
  // Even with maxNum 0 the file is opened, so a missing file is an error rather than an empty
  // success.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{5}}) {
    auto [docs, err] = LoadBigJsonDocumentFromFile(missing, n, 0);
    EXPECT_EQ(err.Text(), "open " + missing + ": no such file or directory");
    ASSERT_NE(docs, nullptr);
    EXPECT_FALSE(docs->Closed());
  }
  const std::string dir = testing::TempDir();
  // A directory fails at read, and nothing is queued.
  auto [docs, err] = LoadBigJsonDocumentFromFile(dir, 5, 0);
  EXPECT_EQ(err.Text(), "read " + dir + ": is a directory");
  EXPECT_EQ(docs->Count(), 0u);
}

// Matching is case-sensitive: only "List of" at the start, "(disambiguation)" anywhere in the
// title, and "#REDIRECT" or "#redirect" at the very start of the body drop an article; an empty
// title and body are kept.
TEST(Filter, Rules) {
  const struct {
    const char *title, *body;
    bool keep;
  } kCases[] = {
      {"List of rivers", "", false},
      {"Lists of rivers", "", true},
      {"list of rivers", "", true},
      {"A (disambiguation)", "", false},
      {"(disambiguation) first", "", false},
      {"A (Disambiguation)", "", true},
      {"A", "#REDIRECT Foo", false},
      {"A", "#redirect Foo", false},
      {"A", "#Redirect Foo", true},
      {"A", "See #REDIRECT", true},
      {"", "", true},
  };
  for (const auto& c : kCases) {
    // The title and body are printed with a failure so the failing case is visible.
    EXPECT_EQ(filter(c.title, c.body), c.keep) << c.title << " / " << c.body;
  }
}

}  // namespace

}  // namespace searchbench
