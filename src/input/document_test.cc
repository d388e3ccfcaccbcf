/*
 * Tests the loader's direct JSON rendering of a document and the DocumentQueue that holds rendered
 * documents. Rendering is checked against literal text, against JsonText of an equivalent
 * JsonObject, and at the edge of readable memory to show the writer reads no byte past a field.
 * Queue tests cover bounded first-in-first-out puts, Close as the point after which puts fail and
 * takes return entries, storage that Keep shares, and draining by eight threads at once.
 */
#include "input/document.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "input/jsontext.h"

namespace searchbench {

namespace {

// The loader's rendering of a document, into a string.
std::string DocumentJson(std::string_view id, std::string_view title, std::string_view url,
                         std::string_view abstract) {
  // kJsonScratch is added to the exact size, as the loader does for every reservation; only the
  // bytes up to the end pointer WriteDocumentJson returns are kept.
  std::string out(DocumentJsonSize(id, title, url, abstract) + kJsonScratch, '\0');
  const char* end = WriteDocumentJson(out.data(), id, title, url, abstract);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

TEST(DocumentJson, WorkedExample) {
  EXPECT_EQ(DocumentJson("0-Fish_and_chips", "Fish & Chips", "/wiki/Fish_and_chips",
                         "A \"fried\" dish <hot>, caf\xC3\xA9 style."),
            "{\"abstract\":\"A \\\"fried\\\" dish \\u003chot\\u003e, caf\xC3\xA9 style.\","
            "\"abstract_len\":34,\"id\":\"0-Fish_and_chips\",\"title\":\"Fish \\u0026 Chips\","
            "\"title_len\":12,\"url\":\"/wiki/Fish_and_chips\",\"url_len\":20}");
}

// Empty fields still produce every key, with empty strings and zero lengths.
TEST(DocumentJson, AllEmpty) {
  EXPECT_EQ(DocumentJson("0-.", "", "", ""),
            "{\"abstract\":\"\",\"abstract_len\":0,\"id\":\"0-.\",\"title\":\"\",\"title_len\":0,"
            "\"url\":\"\",\"url_len\":0}");
}

// The direct rendering must equal the general JsonObject form byte for byte,
// with lengths counting the bytes before escaping, for the valid UTF-8 the
// loader gives it.
TEST(DocumentJson, SameAsJsonObjectForm) {
  const struct {
    std::string id, title, url, abstract;
  } kCases[] = {
      {"0-A", "tab\there", "/wiki/A?x=1&y=<2>", "line\nfeed\x0C form \\ \"q\""},
      {"overwrite_doc_id", "\xE6\x97\xA5\xE6\x9C\xAC", "/", "\xE2\x80\xA8 and \xE2\x80\xA9"},
      {"7-x", "control bytes", std::string("nul\0in", 6), "\x7F/\x01"},
      {"12-x", std::string(5000, 'a'), "u", ""},
      // Long enough for the checks that go sixteen bytes at a time.
      {"13-caf\xC3\xA9",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 and \xE2\x80\xA7 stay",
       "/wiki/Caf\xC3\xA9_au_lait_and_more", "a long plain abstract of more than sixteen bytes."},
      {"14-y", "text before a line separator \xE2\x80\xA8 after",
       "a four-byte \xF4\x8F\xBF\xBF inside a long text", "a long text with a quote \" in it"},
  };
  // Members are Set in no particular order; JsonObject emits keys sorted, so equality also checks
  // that the direct writer emits them in that same order.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.title);
    JsonObject o;
    o.Set("url_len", static_cast<std::int64_t>(c.url.size()));
    o.Set("title", c.title);
    o.Set("abstract", c.abstract);
    o.Set("id", c.id);
    o.Set("url", c.url);
    o.Set("abstract_len", static_cast<std::int64_t>(c.abstract.size()));
    o.Set("title_len", static_cast<std::int64_t>(c.title.size()));
    EXPECT_EQ(DocumentJson(c.id, c.title, c.url, c.abstract), JsonText(o));
  }
  // The escapes and the unescaped lengths, spelled out once.
  EXPECT_EQ(DocumentJson("1-x", "<>&", "\t\n\x0C", "caf\xC3\xA9"),
            "{\"abstract\":\"caf\xC3\xA9\",\"abstract_len\":5,\"id\":\"1-x\","
            "\"title\":\"\\u003c\\u003e\\u0026\",\"title_len\":3,"
            "\"url\":\"\\t\\n\\u000c\",\"url_len\":3}");
}

// Text that ends where readable memory ends is read no further: each field
// is placed at the end of a page that an unreadable page follows.
TEST(DocumentJson, TextAtTheEndOfReadableMemory) {
  // Two pages are mapped and the second made unreadable, so any read past the first page's last
  // byte faults and the test crashes.
  const long page = ::sysconf(_SC_PAGESIZE);
  char* pages = static_cast<char*>(
      ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(::mprotect(pages + page, page, PROT_NONE), 0);
  // Lengths on both sides of sixteen bytes, with escapes, a newline and non-ASCII among them.
  const std::string texts[] = {"", "a", "caf\xC3\xA9", "<&>\"", std::string(15, 'x'),
                               std::string(17, 'y') + "\n", std::string(40, 'z')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The text's last byte is the page's last readable byte; for the empty text, at points at the
    // guard page itself and nothing may be read.
    char* at = pages + page - text.size();
    std::memcpy(at, text.data(), text.size());
    const std::string_view v(at, text.size());
    // The expected text is rendered from ordinary string copies, away from the guard page.
    const std::string want = DocumentJson(text, text, text, text);
    std::vector<char> out(DocumentJsonSize(v, v, v, v) + kJsonScratch);
    // The last argument, through which the loader receives a view of the written id, is nullptr
    // here.
    char* end = WriteDocumentJson(out.data(), v, v, v, v, nullptr);
    EXPECT_EQ(std::string_view(out.data(), static_cast<std::size_t>(end - out.data())), want);
  }
  ::munmap(pages, 2 * page);
}

TEST(DocumentQueue, FirstInFirstOutWithinCapacity) {
  // With capacity 3 the fourth Put returns false and the count stays at three.
  DocumentQueue docs(3);
  EXPECT_EQ(docs.Take(), nullptr) << "no take before close";
  for (std::string id : {"a", "b", "c", "d"}) {
    bool put = docs.Put(newDocumentWrapper(&docs, id, "{" + id + "}"));
    EXPECT_EQ(put, id != "d") << id;
  }
  EXPECT_EQ(docs.Count(), 3u);
  // After Close, Put refuses and Take yields entries in put order, then nullptr on every later
  // call.
  docs.Close();
  EXPECT_FALSE(docs.Put(newDocumentWrapper(&docs, "e", "{}")));
  for (const char* want : {"a", "b", "c"}) {
    const DocumentWrapper* doc = docs.Take();
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->Id, want);
    EXPECT_EQ(doc->Content, "{" + std::string(want) + "}");
  }
  EXPECT_EQ(docs.Count(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(docs.Take(), nullptr);
  EXPECT_EQ(docs.Count(), 0u);
}

TEST(DocumentQueue, CapacityZero) {
  DocumentQueue docs(0);
  // With capacity zero no Put succeeds, and Take after Close returns nullptr at once.
  EXPECT_FALSE(docs.Put(newDocumentWrapper(&docs, "0", "{}")));
  docs.Close();
  EXPECT_EQ(docs.Count(), 0u);
  EXPECT_EQ(docs.Take(), nullptr);
  EXPECT_EQ(docs.Take(), nullptr);
}

TEST(DocumentQueue, CapacityIsABoundNotAnAllocation) {
  // A capacity of 2^62 entries is not reserved up front: construction and one Put succeed.
  DocumentQueue docs(std::uint64_t{1} << 62);
  ASSERT_TRUE(docs.Put(newDocumentWrapper(&docs, "0", "{}")));
  docs.Close();
  EXPECT_EQ(docs.Count(), 1u);
}

TEST(DocumentQueue, OwnsCopiesAndSharesKeptText) {
  DocumentQueue docs(10);
  std::string id = "1-x", content = std::string(300000, 'j');  // past a block's share
  // Text not already held by the queue is copied, so later changes to id and content leave the
  // wrapper intact.
  DocumentWrapper copied = newDocumentWrapper(&docs, id, content);
  id.assign("changed");
  content.assign("changed");
  EXPECT_EQ(copied.Id, "1-x");
  EXPECT_EQ(copied.Content, std::string(300000, 'j'));

  std::string_view kept = docs.Keep(std::string(20000, 'k'));
  std::string_view shortKept = docs.Keep("tiny");  // short strings too stay put
  // Text returned by Keep is referenced, not copied: the wrappers point into the kept storage,
  // substrings included.
  DocumentWrapper a = newDocumentWrapper(&docs, "0", kept);
  DocumentWrapper b = newDocumentWrapper(&docs, shortKept, kept.substr(5));
  EXPECT_EQ(a.Content.data(), kept.data());
  EXPECT_EQ(b.Content.data(), kept.data() + 5);
  EXPECT_EQ(b.Id.data(), shortKept.data());
  EXPECT_EQ(b.Id, "tiny");
}

TEST(DocumentQueue, ManyTakersEachDocumentOnceInOrder) {
  constexpr std::uint64_t kDocs = 200000;  // many entry blocks
  constexpr int kTakers = 8;
  // Capacity equals the document count, so every Put must succeed.
  DocumentQueue docs(kDocs);
  for (std::uint64_t i = 0; i < kDocs; ++i) {
    std::string id = std::to_string(i);
    ASSERT_TRUE(docs.Put(newDocumentWrapper(&docs, id, id)));
  }
  docs.Close();
  ASSERT_EQ(docs.Count(), kDocs);

  std::vector<std::vector<std::uint64_t>> takenPer(kTakers);
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> takers;
    for (int k = 0; k < kTakers; ++k) {
      // Each taker spins on go, so all eight begin draining together.
      takers.emplace_back([&, k] {
        while (!go.load()) {
        }
        while (const DocumentWrapper* doc = docs.Take()) {
          takenPer[k].push_back(std::stoull(std::string(doc->Id)));
        }
        // Drained: every later take answers at once.
        for (int i = 0; i < 1000; ++i) {
          // A non-null take after draining records kDocs, which the ASSERT_LT below rejects.
          if (docs.Take() != nullptr) takenPer[k].push_back(kDocs);
        }
      });
    }
    go = true;
  }
  // The jthreads joined when the block closed, so every takenPer list is complete here.
  std::vector<int> seen(kDocs, 0);
  for (const auto& taken : takenPer) {
    for (std::size_t i = 0; i < taken.size(); ++i) {
      ASSERT_LT(taken[i], kDocs);
      ++seen[taken[i]];
      if (i > 0) {
        EXPECT_LT(taken[i - 1], taken[i]) << "each taker sees queue order";
      }
    }
  }
  // Each id once across all takers: none lost, none taken twice.
  for (std::uint64_t i = 0; i < kDocs; ++i) ASSERT_EQ(seen[i], 1) << "document " << i;
  EXPECT_EQ(docs.Count(), 0u);
  EXPECT_EQ(docs.Take(), nullptr);
}

}  // namespace

}  // namespace searchbench
