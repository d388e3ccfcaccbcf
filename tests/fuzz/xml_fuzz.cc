// The XML tokenizer and the Wikipedia loader over it. The first input byte
// chooses the settings, the rest is the file.
//
// The loader must end with either a closed queue of at most maxNum documents
// whose texts are the compact JSON of an article (url and abstract trimmed,
// the title trimmed before its "Wikipedia: " is removed), or an error and an
// open, empty queue.
//
// The tokenizer must give the same tokens and the same error whatever its
// block size and however the source hands out its bytes; a token must stay
// as it was while the next one is read (the loader relies on it); and with
// only text and end tags asked for, it gives exactly those of the full run;
// and passing over dropped content with SkipContent changes nothing a reader
// that keeps the rest sees.
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "jsoncheck.h"
#include "input/loaddocument.h"
#include "xml/xmltok.h"

using namespace searchbench;  // the program's library

namespace {

using fuzzcheck::Fail;
using xmltok::Token;
using xmltok::TokenKind;

// Hands out at most a few bytes a read, the count varying.
class TrickleSource final : public xmltok::Source {
 public:
  TrickleSource(std::string_view bytes, unsigned seed) : bytes_(bytes), state_(seed) {}
  std::int64_t Read(char* dst, std::size_t n, std::string*) override {
    state_ = state_ * 1103515245u + 12345u;
    const std::size_t k = std::min<std::size_t>({n, bytes_.size(), 1 + (state_ >> 16) % 31});
    std::memcpy(dst, bytes_.data(), k);
    bytes_.remove_prefix(k);
    return static_cast<std::int64_t>(k);
  }

 private:
  std::string_view bytes_;
  unsigned state_;
};

// --- the loader ---------------------------------------------------------------

struct Loaded {
  std::vector<std::string> ids, contents;
  std::string error;
};

Loaded Load(xmltok::Source* source, std::uint64_t maxNum, std::int64_t overwrite) {
  auto [docs, err] = LoadWikiDocuments(source, "fuzz.xml", maxNum, overwrite);
  Loaded out;
  if (docs == nullptr) Fail("no queue returned");
  if (!err.Ok()) {
    out.error = err.Text();
    if (!out.error.starts_with("XML syntax error on line ")) Fail("unknown error", out.error);
    if (docs->Closed() || docs->Count() != 0) Fail("a failed load returns a closed or filled queue");
    return out;
  }
  if (!docs->Closed()) Fail("queue left open");
  if (docs->Count() > maxNum) Fail("more documents than asked for");
  while (const DocumentWrapper* doc = docs->Take()) {
    out.ids.emplace_back(doc->Id);
    out.contents.emplace_back(doc->Content);
  }
  return out;
}

bool IsSpaceAt(std::string_view s, bool atEnd) {
  // The Unicode White_Space characters, as UTF-8.
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view sp : kSpaces) {
    if (atEnd ? s.ends_with(sp) : s.starts_with(sp)) return true;
  }
  return false;
}

void CheckDocument(std::size_t n, const std::string& id, const std::string& content,
                   std::int64_t overwrite) {
  if (id.empty()) Fail("empty id");
  if (overwrite == 1) {
    if (id != "overwrite_doc_id") Fail("not the overwrite id", id);
  } else if (!id.starts_with(std::to_string(n) + "-")) {
    Fail("id without its number", id);
  }
  fuzzcheck::JsonValue doc;
  fuzzcheck::JsonDecoder decoder(content);
  if (!decoder.Decode(&doc)) Fail(decoder.Why().c_str(), content);
  // The tokenizer refuses bytes that are not UTF-8, so the writer never has
  // to stand U+FFFD in for one (a U+FFFD of the input is written as it is).
  if (decoder.Replacements() != 0) Fail("invalid UTF-8 reached a document", content);
  static const std::vector<std::string> kKeys = {"abstract", "abstract_len", "id", "title",
                                                 "title_len", "url", "url_len"};
  if (doc.keys != kKeys) Fail("not the article's members", content);
  for (std::size_t k : {0, 3, 5}) {
    const fuzzcheck::JsonValue& text = doc.values[k];
    const fuzzcheck::JsonValue& len = doc.values[k + 1];
    if (text.kind != fuzzcheck::JsonValue::kString || len.kind != fuzzcheck::JsonValue::kInt ||
        len.num != static_cast<std::int64_t>(text.str.size())) {
      Fail("a text and its length disagree", content);
    }
    // Every text is trimmed at both ends. The title is trimmed before its
    // "Wikipedia: " goes and not after, so it may begin with white space
    // (the title "Wikipedia:  Two" gives " Two"), never end with it.
    const bool title = k == 3;
    if ((!title && IsSpaceAt(text.str, false)) || IsSpaceAt(text.str, true)) {
      Fail("text not trimmed", content);
    }
  }
  if (doc.values[2].str != id) Fail("id member differs from the id", content);
  if (!filter(doc.values[3].str, doc.values[0].str)) Fail("a filtered article was kept", content);
}

// --- the tokenizer ------------------------------------------------------------

struct Tok {
  TokenKind kind;
  std::string name, prefix, text;
  bool cdata;
  bool more;  // a piece of text that the next token goes on with
  bool operator==(const Tok&) const = default;
};

Tok Copy(const Token& t) {
  return Tok{t.kind,
             std::string(t.name),
             std::string(t.prefix),
             std::string(t.text),
             t.cdata,
             t.kind == TokenKind::kText && t.more};
}

// The tokens with every chunk of text whole: where a long chunk is cut into
// pieces depends on the block size.
std::vector<Tok> JoinPieces(const std::vector<Tok>& tokens) {
  std::vector<Tok> out;
  bool continuing = false;
  for (const Tok& t : tokens) {
    if (continuing) {
      if (t.kind != TokenKind::kText || t.cdata) Fail("a piece of text not followed by the rest");
      out.back().text += t.text;
      out.back().more = t.more;
    } else {
      out.push_back(t);
    }
    continuing = t.more;
  }
  return out;
}

struct Tokens {
  std::vector<Tok> tokens;
  bool failed = false;
  xmltok::Error err;
};

Tokens Tokenize(xmltok::Source* source, std::size_t blockSize, bool textAndEndTags) {
  xmltok::Tokenizer tok(source, blockSize);
  if (textAndEndTags) tok.TextAndEndTagsOnly();
  Tokens out;
  Token t;
  Token last;
  while (tok.Next(&t)) {
    // The token before this one must still read as it did.
    if (!out.tokens.empty() && !(Copy(last) == out.tokens.back())) {
      Fail("a token changed while the next one was read");
    }
    out.tokens.push_back(Copy(t));
    last = t;
    if (out.tokens.size() > 1'000'000) Fail("tokens without end");
  }
  if (!out.tokens.empty() && !(Copy(last) == out.tokens.back())) {
    Fail("the last token changed at the end of the input");
  }
  out.tokens = JoinPieces(out.tokens);
  out.failed = tok.Failed();
  if (out.failed) out.err = tok.Err();
  if (tok.Next(&t) || tok.Failed() != out.failed) Fail("the end or the error is not final");
  return out;
}

// What a reader sees that keeps only the content of the elements the loader
// reads (doc, title, url, abstract): the tokens there, a start or end tag of
// such an element inside dropped content included, and before each the
// count of end tags read in dropped content, as a token of its own (kind
// directive, name "~"). With a tokenizer, it lets SkipContent pass over
// dropped content as the loader does; that must change nothing it sees.
class Keeper {
 public:
  void Take(const Tok& t) {
    const bool keptTag = t.kind == TokenKind::kStartTag && kKept.Has(t.name);
    if (Dropping() && !keptTag && !(t.kind == TokenKind::kEndTag && kKept.Has(t.name))) {
      if (t.kind == TokenKind::kEndTag) ++droppedEnds_;
    } else {
      Flush();
      seen_.push_back(t);
    }
    if (t.kind == TokenKind::kStartTag) {
      if (!open_.empty() && open_.back().kept == keptTag) {
        ++open_.back().count;
      } else {
        open_.push_back({keptTag, 1});
      }
    } else if (t.kind == TokenKind::kEndTag && !open_.empty() && --open_.back().count == 0) {
      open_.pop_back();
    }
  }
  void Skip(xmltok::Tokenizer* tok) {
    if (Dropping()) droppedEnds_ += tok->SkipContent(&open_.back().count, kKept);
  }
  std::vector<Tok> Seen() {
    Flush();
    return JoinPieces(seen_);
  }

 private:
  struct Run {
    bool kept;
    std::uint64_t count;
  };
  bool Dropping() const { return !open_.empty() && !open_.back().kept; }
  void Flush() {
    if (droppedEnds_ == 0) return;
    seen_.push_back(Tok{TokenKind::kDirective, "~", "", std::to_string(droppedEnds_), false, false});
    droppedEnds_ = 0;
  }

  const xmltok::NameSet kKept{"doc", "title", "url", "abstract"};
  std::vector<Run> open_;
  std::uint64_t droppedEnds_ = 0;
  std::vector<Tok> seen_;
};

bool SameEnd(const Tokens& a, const Tokens& b) {
  return a.failed == b.failed &&
         (!a.failed || (a.err.message == b.err.message && a.err.line == b.err.line &&
                        a.err.read == b.err.read));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The document queue asks for 2 MiB pages, which pays for itself on a real
  // load; here every run would zero a few of them for a handful of bytes.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned settings = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  static constexpr std::uint64_t kMaxNum[] = {0, 1, 2, 1000};
  static constexpr std::int64_t kOverwrite[] = {0, 1, 2, -1};
  const std::uint64_t maxNum = kMaxNum[settings & 3];
  const std::int64_t overwrite = kOverwrite[(settings >> 2) & 3];

  xmltok::StringSource whole(input);
  const Loaded loaded = Load(&whole, maxNum, overwrite);
  for (std::size_t i = 0; i < loaded.ids.size(); ++i) {
    CheckDocument(i, loaded.ids[i], loaded.contents[i], overwrite);
  }

  // A block larger than any input reads it whole (and costs less to get than
  // the default one).
  xmltok::StringSource src(input);
  const Tokens full = Tokenize(&src, std::max<std::size_t>(input.size(), 1) * 2, false);
  const std::size_t block = 1 + (settings >> 4) * 4;
  TrickleSource small(input, settings * 7u + 1u);
  const Tokens pieces = Tokenize(&small, block, false);
  if (pieces.tokens != full.tokens) Fail("tokens differ with the block size or the reads");
  if (!SameEnd(full, pieces)) {
    Fail("the end differs with the block size or the reads", pieces.err.message + " / " + full.err.message);
  }

  TrickleSource small2(input, settings * 13u + 5u);
  const Tokens some = Tokenize(&small2, block, true);
  std::vector<Tok> wanted;
  for (const Tok& t : full.tokens) {
    if (t.kind == TokenKind::kText || t.kind == TokenKind::kEndTag) wanted.push_back(t);
  }
  if (some.tokens != wanted) Fail("text and end tags only gives other tokens");
  if (!SameEnd(full, some)) Fail("text and end tags only ends otherwise");

  // Passing over dropped content, in blocks from 96 bytes up (it needs that
  // many ahead), changes nothing a keeping reader sees.
  Keeper reading, skipping;
  for (const Tok& t : full.tokens) reading.Take(t);
  xmltok::StringSource src3(input);
  xmltok::Tokenizer tok(&src3, 96 + settings * 3);
  Token t;
  while (tok.Next(&t)) {
    skipping.Take(Copy(t));
    skipping.Skip(&tok);
  }
  Tokens skipped;
  skipped.failed = tok.Failed();
  if (skipped.failed) skipped.err = tok.Err();
  if (skipping.Seen() != reading.Seen()) Fail("skipping dropped content changes what is kept");
  if (!SameEnd(full, skipped)) Fail("skipping dropped content ends otherwise", skipped.err.message);
  return 0;
}
