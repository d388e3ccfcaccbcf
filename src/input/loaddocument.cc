#include "input/loaddocument.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "input/bytesource.h"

namespace searchbench {

namespace {

constexpr std::string_view kOverwriteId = "overwrite_doc_id";
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

bool OverwriteMode(std::int64_t overwrite) { return overwrite == 1; }

bool AsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the Unicode White_Space character at s[i], or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return AsciiSpace(static_cast<char>(c)) ? 1 : 0;
  auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (c == 0xC2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (c == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
    const unsigned d = at(2);
    return ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
  }
  if (c == 0xE2) return (at(1) == 0x81 && at(2) == 0x9F) ? 3 : 0;  // U+205F
  if (c == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// s without leading and trailing Unicode white space. s is valid UTF-8.
std::string_view TrimSpace(std::string_view s) {
  auto plainEdge = [](char c) { return static_cast<unsigned char>(c) < 0x80 && !AsciiSpace(c); };
  if (s.empty() || (plainEdge(s.front()) && plainEdge(s.back()))) return s;  // the usual case
  std::size_t n;
  while (!s.empty() && (n = SpaceAt(s, 0)) != 0) s.remove_prefix(n);
  while (!s.empty()) {
    std::size_t last = s.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
    if (SpaceAt(s, last) != s.size() - last) break;
    s.remove_suffix(s.size() - last);
  }
  return s;
}

// The last element of a slash-separated path: "." for an empty one, "/" for
// one of only slashes; trailing slashes do not count.
std::string_view LastPathElement(std::string_view u) {
  if (u.empty()) return ".";
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  if (u.empty()) return "/";
  // memrchr: a vector scan, where rfind goes a byte at a time.
  const void* slash = ::memrchr(u.data(), '/', u.size());
  if (slash == nullptr) return u;
  return u.substr(static_cast<std::size_t>(static_cast<const char*>(slash) - u.data()) + 1);
}

// A chunk of character data that adds nothing: empty, or the single
// white-space byte between two tags.
bool Negligible(std::string_view chunk) {
  return chunk.empty() || (chunk.size() == 1 && AsciiSpace(chunk[0]));
}

Result<std::unique_ptr<DocumentQueue>> Failed(std::uint64_t maxNum, Status err) {
  return {std::make_unique<DocumentQueue>(maxNum), std::move(err)};
}

// Where accepted articles go: documents rendered into a queue, or their
// fields handed to a callback. One loader type serves both, so that the
// loader's loop, with the tokenizer's inline part, is compiled once.
class ArticleSink {
 public:
  ArticleSink(DocumentQueue* docs, std::int64_t overwrite)
      : docs_(docs),
        capacity_(docs->Capacity()),
        overwrite_(OverwriteMode(overwrite)),
        overwriteId_(docs->Keep(std::string(kOverwriteId))) {}
  ArticleSink(std::uint64_t maxNum, const ArticleCallback* each) : each_(each), capacity_(maxNum) {}

  std::uint64_t Capacity() const { return capacity_; }
  // Whether the loader is to make each article's own id.
  bool WantsId() const { return !overwrite_; }

  // Takes one article; false when the queue did not.
  bool Take(std::string_view id, std::string_view title, std::string_view url,
            std::string_view abstract) {
    if (each_ != nullptr) {
      (*each_)(WikiArticle{id, title, url, abstract});
      return true;
    }
    if (overwrite_) id = overwriteId_;  // kept once, shared by every document
    // The JSON text is written straight into the queue's storage: into
    // what is left of its block when even the worst case fits, else into
    // room of its exact size.
    std::size_t room = DocumentJsonBound(id, title, url, abstract) + kJsonScratch;
    if (room > docs_->Room()) room = DocumentJsonSize(id, title, url, abstract) + kJsonScratch;
    char* out = docs_->Reserve(room);
    std::string_view idText;
    char* end = WriteDocumentJson(out, id, title, url, abstract, &idText);
    DocumentWrapper doc;
    doc.Content = docs_->Commit(static_cast<std::size_t>(end - out));
    if (overwrite_) {
      doc.Id = id;
    } else if (idText.size() == id.size()) {  // escaping changed nothing: shared
      doc.Id = idText;
    } else {
      doc.Id = docs_->Store(id);
    }
    return docs_->Put(doc);
  }

 private:
  DocumentQueue* docs_ = nullptr;
  const ArticleCallback* each_ = nullptr;  // set: fields go here, not to docs_
  std::uint64_t capacity_;
  bool overwrite_ = false;
  std::string_view overwriteId_;
};

// Gathers the fields of one article at a time and hands accepted ones to a
// sink.
//
// Character data is gathered only where it may become part of a field: when
// the innermost open element is a doc, title, url or abstract element. Text
// outside them (between articles, in links and anchors, or in a file without
// markup) is dropped as it comes, piece by piece, so it is never held whole;
// inside a doc, as before, text gathered since the last end tag goes to the
// field whose end tag comes next.
class WikiLoader {
 public:
  WikiLoader(ArticleSink* sink, const Share& share)
      : sink_(sink), mine_(share.index), stride_(share.count) {}

  std::uint64_t Accepted() const { return idPrefix_; }

  // Inside an element whose content is dropped, lets the tokenizer pass
  // over what it can without making tokens of it: everything up to the next
  // element that matters or the end of this one, as far as it is plain.
  void SkipDropped(xmltok::Tokenizer* tok) {
    if (open_.empty() || open_.back().kind != Kind::kOther) return;
    if (tok->SkipContent(&open_.back().count, named_) != 0) {
      lastChunk_ = {};  // as each of those end tags would
      Release(&currentText_);
    }
  }

  void Handle(const xmltok::Token& t) {
    switch (t.kind) {
      case xmltok::TokenKind::kText: {
        Gather();
        const bool whole = !continuing_ && !t.more;
        continuing_ = t.more;
        if (Gathering() && !t.text.empty() && !(whole && Negligible(t.text))) lastChunk_ = t.text;
        return;
      }
      case xmltok::TokenKind::kStartTag:
        Gather();
        Push(KindOf(NameOf(t.name)));
        return;
      case xmltok::TokenKind::kEndTag:
        break;
      default:
        Gather();
        return;
    }
    Pop();
    switch (NameOf(t.name)) {
      case Name::kTitle:
        TakeText(&title_);
        break;
      case Name::kUrl:
        TakeText(&url_);
        break;
      case Name::kAbstract:
        TakeText(&abstract_);
        break;
      case Name::kDoc:
        EndArticle();
        break;
      case Name::kOther:
        break;
    }
    lastChunk_ = {};
    Release(&currentText_);
  }

 private:
  enum class Kind : std::uint8_t { kDoc, kField, kOther };
  enum class Name : std::uint8_t { kDoc, kTitle, kUrl, kAbstract, kOther };

  // The element names that matter, told apart by length first.
  static Name NameOf(std::string_view name) {
    const char* p = name.data();
    switch (name.size()) {
      case 3:
        if (std::memcmp(p, "doc", 3) == 0) return Name::kDoc;
        if (std::memcmp(p, "url", 3) == 0) return Name::kUrl;
        break;
      case 5:
        if (std::memcmp(p, "title", 5) == 0) return Name::kTitle;
        break;
      case 8:
        if (std::memcmp(p, "abstract", 8) == 0) return Name::kAbstract;
        break;
    }
    return Name::kOther;
  }

  static Kind KindOf(Name name) {
    if (name == Name::kDoc) return Kind::kDoc;
    return name == Name::kOther ? Kind::kOther : Kind::kField;
  }

  // Open elements, innermost last, as runs of one kind: deep nesting of one
  // kind costs one entry. An end tag closes the innermost element, whatever
  // its name.
  struct Run {
    Kind kind;
    std::uint64_t count;
  };
  void Push(Kind k) {
    if (!open_.empty() && open_.back().kind == k) {
      ++open_.back().count;
    } else {
      open_.push_back({k, 1});
    }
  }
  void Pop() {
    if (open_.empty()) return;
    if (--open_.back().count == 0) open_.pop_back();
  }
  bool Gathering() const { return !open_.empty() && open_.back().kind != Kind::kOther; }

  // A field's worth of text is kept for the next one; a huge one goes.
  static void Release(std::string* s) {
    if (s->capacity() > kReadBlock) {
      std::string().swap(*s);
    } else {
      s->clear();
    }
  }

  // The last chunk of text is held as the tokenizer's view, valid while the
  // next token is read, and copied only when that token is no end tag: most
  // text (of links and anchors) ends at an end tag that drops it.
  void Gather() {
    if (lastChunk_.empty()) return;
    currentText_.append(lastChunk_);
    lastChunk_ = {};
  }

  // The text gathered since the last end tag becomes *field; what the field
  // held before goes, and the strings keep their capacity.
  void TakeText(std::string* field) {
    if (currentText_.empty()) {
      field->clear();  // clear and append: cheaper than a general assign
      field->append(lastChunk_);
    } else {
      Gather();
      field->swap(currentText_);
    }
  }

  // Whether the accepted article is this client's document; another
  // client's is only counted, so that it keeps its number and the next one
  // its own.
  bool Mine() {
    if (idPrefix_ == mine_) {
      mine_ += stride_;
      return true;
    }
    ++idPrefix_;
    return false;
  }

  // Once an article, out of line: kept apart, it leaves the per-token path
  // (Handle, inlined into the read loop) small enough to compile tight.
  [[gnu::noinline]] void EndArticle() {
    std::string_view title = TrimSpace(title_);
    if (title.starts_with("Wikipedia: ")) title.remove_prefix(11);
    std::string_view abstract = TrimSpace(abstract_);
    std::string_view url = TrimSpace(url_);
    // A document of this client's fits: the sink takes at most idPrefix_.
    if (filter(title, abstract) && idPrefix_ < sink_->Capacity() && Mine()) {
      std::string_view id;
      if (sink_->WantsId()) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, idPrefix_).ptr;
        id_.clear();
        id_.append(digits, end).append(1, '-').append(LastPathElement(url_));
        id = id_;
      }
      if (sink_->Take(id, title, url, abstract)) ++idPrefix_;
    }
    Release(&title_);
    Release(&url_);
    Release(&abstract_);
  }

  const xmltok::NameSet named_{"doc", "title", "url", "abstract"};  // what NameOf tells apart
  ArticleSink* sink_;
  std::uint64_t idPrefix_ = 0;          // documents accepted so far: the n of the next id
  std::uint64_t mine_;                  // the number of this client's next document
  std::uint64_t stride_;                // the clients of the plan
  std::vector<Run> open_;               // open elements
  bool continuing_ = false;             // the last text token was a piece with more to come
  std::string currentText_;             // character data since the last end tag,
  std::string_view lastChunk_;          // but for its last chunk, not yet copied
  std::string title_, url_, abstract_;  // fields of the current article; missing is empty
  std::string id_;                      // scratch for the document being made
};

// A source that reports each block it hands over, and the documents
// accepted by then, to a LoadCounter.
class CountingSource final : public xmltok::Source {
 public:
  CountingSource(xmltok::Source* inner, const WikiLoader* loader, LoadCounter* counter)
      : inner_(inner), loader_(loader), counter_(counter) {}
  std::int64_t Read(char* dst, std::size_t n, std::string* error) override {
    const std::int64_t got = inner_->Read(dst, n, error);
    if (got > 0) {
      read_ += static_cast<std::uint64_t>(got);
      counter_->bytesRead.store(read_, std::memory_order_relaxed);
    }
    counter_->docsQueued.store(loader_->Accepted(), std::memory_order_relaxed);
    return got;
  }

 private:
  xmltok::Source* inner_;
  const WikiLoader* loader_;
  LoadCounter* counter_;
  std::uint64_t read_ = 0;
};

// Reads the dump from source into sink until maxNum articles are accepted
// or the input ends.
Status ReadWiki(xmltok::Source* source, const std::string& name, std::uint64_t maxNum,
                ArticleSink* sink, LoadCounter* counter, const Share& share) {
  WikiLoader loader(sink, share);
  CountingSource counting(source, &loader, counter);
  if (counter != nullptr) source = &counting;
  xmltok::Tokenizer tok(source);
  xmltok::Token t;
  // Stops right after the token that completed the maxNum-th document (with
  // maxNum 0, after the first token), leaving the rest of the input unread.
  while (tok.Next(&t)) {
    loader.Handle(t);
    if (loader.Accepted() >= maxNum) break;
    loader.SkipDropped(&tok);
  }
  if (tok.Failed()) {
    const xmltok::Error& e = tok.Err();
    if (e.read) return Status::Error("read " + name + ": " + e.message);
    return Status::Error("XML syntax error on line " + std::to_string(e.line) + ": " + e.message,
                         ErrorKind::kSyntax);
  }
  if (counter != nullptr) counter->docsQueued.store(loader.Accepted(), std::memory_order_relaxed);
  return Status();
}

// Opens fileName and reads it into sink as ReadWiki does.
Status ReadWikiFile(const std::string& fileName, std::uint64_t maxNum, ArticleSink* sink,
                    LoadCounter* counter, const Share& share) {
  auto [source, err] = OpenByteSource(fileName);
  if (!err.Ok()) return err;
  if (counter != nullptr) counter->totalBytes.store(source->SizeHint(), std::memory_order_relaxed);
  Status status = ReadWiki(source.get(), fileName, maxNum, sink, counter, share);
  if (!status.Ok() && source->Format() != InputFormat::kPlain &&
      status.Kind() == ErrorKind::kSyntax) {
    // Bytes a damaged stream unpacked into may look like bad XML before the
    // stream's own check fails: the damage is the fault to report.
    const std::string reason = source->ReadToEnd();
    if (!reason.empty()) return Status::Error("read " + fileName + ": " + reason);
  }
  return status;
}

}  // namespace

Result<std::unique_ptr<DocumentQueue>> LoadWikiDocuments(xmltok::Source* source,
                                                         const std::string& name,
                                                         std::uint64_t maxNum,
                                                         std::int64_t overwrite,
                                                         LoadCounter* counter, const Share& share) {
  auto docs = std::make_unique<DocumentQueue>(maxNum);
  ArticleSink sink(docs.get(), overwrite);
  Status status = ReadWiki(source, name, maxNum, &sink, counter, share);
  if (!status.Ok()) return Failed(maxNum, status);
  docs->Close();
  return {std::move(docs), Status()};
}

Result<std::unique_ptr<DocumentQueue>> LoadWikiDocumentFromFile(const std::string& fileName,
                                                                std::uint64_t maxNum,
                                                                std::int64_t overwrite,
                                                                LoadCounter* counter,
                                                                const Share& share) {
  auto docs = std::make_unique<DocumentQueue>(maxNum);
  ArticleSink sink(docs.get(), overwrite);
  Status status = ReadWikiFile(fileName, maxNum, &sink, counter, share);
  if (!status.Ok()) return Failed(maxNum, status);
  docs->Close();
  return {std::move(docs), Status()};
}

Status ReadWikiArticles(xmltok::Source* source, const std::string& name, std::uint64_t maxNum,
                        const ArticleCallback& each, LoadCounter* counter) {
  ArticleSink sink(maxNum, &each);
  return ReadWiki(source, name, maxNum, &sink, counter, Share{});
}

Status ReadWikiArticlesFromFile(const std::string& fileName, std::uint64_t maxNum,
                                const ArticleCallback& each, LoadCounter* counter) {
  ArticleSink sink(maxNum, &each);
  return ReadWikiFile(fileName, maxNum, &sink, counter, Share{});
}

Result<std::unique_ptr<DocumentQueue>> LoadBigJsonDocumentFromFile(const std::string& fileName,
                                                                   std::uint64_t maxNum,
                                                                   std::int64_t overwrite,
                                                                   LoadCounter* counter,
                                                                   const Share& share) {
  auto docs = std::make_unique<DocumentQueue>(maxNum);
  auto [source, err] = OpenByteSource(fileName);
  if (!err.Ok()) return Failed(maxNum, err);
  if (counter != nullptr) counter->totalBytes.store(source->SizeHint(), std::memory_order_relaxed);
  std::string content(static_cast<std::size_t>(source->SizeHint()), '\0');
  std::size_t have = 0;
  for (;;) {
    std::string reason;
    if (have == content.size()) {
      // Full (or the size is not known): look for more before growing.
      char probe[16384];
      std::int64_t got = source->Read(probe, sizeof probe, &reason);
      if (got < 0) return Failed(maxNum, Status::Error("read " + fileName + ": " + reason));
      if (got == 0) break;
      content.resize(std::max(have + static_cast<std::size_t>(got) + kReadBlock, have * 2));
      std::memcpy(content.data() + have, probe, static_cast<std::size_t>(got));
      have += static_cast<std::size_t>(got);
      continue;
    }
    std::int64_t got = source->Read(content.data() + have, content.size() - have, &reason);
    if (got < 0) return Failed(maxNum, Status::Error("read " + fileName + ": " + reason));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    if (counter != nullptr) counter->bytesRead.store(have, std::memory_order_relaxed);
  }
  content.resize(have);
  content.shrink_to_fit();

  // Every document costs an entry and its id; refuse a count that could
  // never fit rather than be killed for it halfway.
  const std::uint64_t perDoc = sizeof(DocumentWrapper) + (OverwriteMode(overwrite) ? 0 : 20);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t mine = share.Of(maxNum);
  if (pages > 0 && pageSize > 0) {
    const std::uint64_t memory =
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    if (mine > memory / perDoc) {
      return Failed(maxNum, Status::Error("load " + fileName + ": " + std::to_string(mine) +
                                          " documents do not fit in this machine's " +
                                          std::to_string(memory) + " bytes of memory"));
    }
  }

  const std::string_view shared = docs->Keep(std::move(content));
  const std::string_view overwriteId = docs->Keep(std::string(kOverwriteId));
  char digits[24];
  // This client's documents: i = I, I + N, ... (all of them without a plan).
  for (std::uint64_t i = share.index, queued = 0; i < maxNum; i += share.count, ++queued) {
    if (counter != nullptr && (queued & 0xFFFF) == 0)
      counter->docsQueued.store(queued, std::memory_order_relaxed);
    std::string_view id = overwriteId;
    if (!OverwriteMode(overwrite)) {
      auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
      id = std::string_view(digits, static_cast<std::size_t>(end - digits));
    }
    docs->Put(newDocumentWrapper(docs.get(), id, shared));
  }
  if (counter != nullptr) counter->docsQueued.store(mine, std::memory_order_relaxed);
  docs->Close();
  return {std::move(docs), Status()};
}

bool filter(std::string_view title, std::string_view body) {
  return !title.starts_with("List of") && !body.starts_with("#REDIRECT") &&
         !body.starts_with("#redirect") && title.find("(disambiguation)") == std::string_view::npos;
}

}  // namespace searchbench
