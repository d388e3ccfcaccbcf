// xmltok.h: a raw XML tokenizer over a stream of bytes.
//
// Reads UTF-8 XML 1.0 and hands out raw tokens: start and end tags (never
// matched against each other, so unclosed or mismatched elements are no
// error), character data, comments, processing instructions and <!...>
// declarations. A self-closing tag <x/> gives a start tag and then an end tag.
//
// Character data is the text between two pieces of markup, with the five
// predefined entities and numeric character references replaced and CR LF or
// a lone CR turned into one LF. Every piece of markup ends a chunk of
// character data; a CDATA section is a chunk of its own, taken literally.
//
// Everything the tokenizer cannot accept is an error, reported once and then
// again on every later call: malformed markup, entity references other than
// the predefined ones, bytes that are not UTF-8, characters outside the XML
// range, an XML declaration with a version other than 1.0 or an encoding other
// than UTF-8, and input that ends inside markup. Input that ends inside
// character data ends normally. A UTF-8 byte-order mark at the very start is
// skipped.
//
//   xmltok::StringSource src("<doc><title>A &amp; B</title></doc>");
//   xmltok::Tokenizer tok(&src);
//   xmltok::Token t;
//   while (tok.Next(&t)) { ... }
//   if (tok.Failed()) report(tok.Err().line, tok.Err().message);
//
// A Tokenizer reads its source in large blocks and decodes character data in
// place in its buffer; the views in a Token point into that buffer and stay
// valid until the second call to Next after the one that filled it, so a
// caller may hold on to the last token while it reads the next one. One
// Tokenizer is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "xml/xmlchars.h"

namespace xmltok {

// Where a Tokenizer's bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  // Copies up to n (> 0) bytes into dst and returns how many; 0 means the end
  // of the input. On failure returns -1 and sets *error to the reason.
  virtual std::int64_t Read(char* dst, std::size_t n, std::string* error) = 0;
};

// Bytes held in memory by the caller, who keeps them alive while in use.
class StringSource final : public Source {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  std::int64_t Read(char* dst, std::size_t n, std::string* error) override;

 private:
  std::string_view bytes_;
};

enum class TokenKind : std::uint8_t {
  kStartTag,
  kEndTag,
  kText,       // character data, or the content of a CDATA section
  kComment,    // <!--text-->
  kProcInst,   // <?name text?>, the XML declaration included
  kDirective,  // <!text>, such as a DOCTYPE declaration
};

struct Token {
  TokenKind kind = TokenKind::kText;
  // Tags: the local name, that is the part after the ':' when the name holds
  // exactly one ':' with characters on both sides, else the whole name.
  // Processing instructions: the target.
  std::string_view name;
  // Tags: the part before that ':', else empty.
  std::string_view prefix;
  // Text: the decoded characters. Comment, processing instruction and
  // directive: the content between the delimiters, line ends normalised.
  std::string_view text;
  bool cdata = false;  // text from a CDATA section
  // Text only: this is a piece of a longer chunk, which the next token goes
  // on with. Character data longer than a block is handed out in pieces, so
  // the tokenizer never holds it whole; a piece never ends inside a
  // character, a reference or a line end.
  bool more = false;
};

// A few element names, for Tokenizer::SkipContent: a name is looked up by
// its length first, so most names cost one test.
class NameSet {
 public:
  NameSet() = default;
  explicit NameSet(std::initializer_list<std::string_view> names);
  bool Has(std::string_view name) const {
    if (name.size() >= 64 || (lengths_ >> name.size() & 1) == 0) return false;
    for (std::string_view n : names_) {
      if (n == name) return true;
    }
    return false;
  }
  // Whether o holds the very same views, and so the same names: a quick
  // test that may miss a set of the same names held elsewhere.
  bool SameAs(const NameSet& o) const {
    if (names_.size() != o.names_.size()) return false;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i].data() != o.names_[i].data() || names_[i].size() != o.names_[i].size()) {
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<std::string_view> names_;
  std::uint64_t lengths_ = 0;  // bit n: a name n bytes long is in the set
};

struct Error {
  bool read = false;      // the source failed; else the input is not acceptable XML
  std::int64_t line = 0;  // 1-based line where the fault was found
  std::string message;    // the fault, or the source's reason
};

class Tokenizer {
 public:
  // Blocks of 256 KiB: the buffer and the one kept for reuse stay in the
  // CPU's cache, and hold less memory than larger ones, for no more time.
  static constexpr std::size_t kDefaultBlockSize = std::size_t{1} << 18;
  // The longest piece of markup read (a tag, comment, CDATA section,
  // processing instruction or declaration): one that goes on past it is an
  // error, "markup longer than 64 MiB does not end", rather than a buffer
  // that grows with the input.
  static constexpr std::size_t kDefaultMaxMarkup = std::size_t{64} << 20;

  // Reads from *source, which must outlive the Tokenizer, in blocks of
  // blockSize bytes (the buffer grows past that for markup up to maxMarkup
  // bytes long).
  explicit Tokenizer(Source* source, std::size_t blockSize = kDefaultBlockSize,
                     std::size_t maxMarkup = kDefaultMaxMarkup);

  // Puts the next token into *token and returns true; returns false at the
  // end of the input or on an error, Failed() telling which. The token
  // before stays valid until the next call.
  //
  // The common tokens lying whole in the buffer (plain text up to a '<', an
  // end tag, a start tag without attributes) are read here, inline in the
  // caller's loop; everything else by NextSlow.
  bool Next(Token* token) {
    if (quick_ && end_ - pos_ > 2) {
      const char* p = buf_.get() + pos_;
      const std::size_t avail = end_ - pos_;
      if (p[0] != '<') {
        const std::size_t len =
            p[0] == '\n' ? (p[1] == '<' ? 1 : FindSpecial(p, 1, avail)) : FindSpecial(p, 0, avail);
        if (len < avail && p[len] == '<') {
          token->kind = TokenKind::kText;
          token->name = {};
          token->prefix = {};
          token->text = std::string_view(p, len);
          token->cdata = false;
          token->more = false;
          pos_ += len;
          return true;
        }
        plainAt_ = pos_;  // Text goes on from where this scan stopped
        plainLen_ = len;
      } else if (p[1] == '/') {
        std::size_t n = QuickTagName(token, p + 2, p + avail);
        if (n == 0) {
          n = ScanName(p + 2, p + avail);
          if (n > 0 && n + 2 < avail) SetName(token, p + 2, n, p + avail);
        }
        if (n > 0 && n + 2 < avail && p[2 + n] == '>') {
          token->kind = TokenKind::kEndTag;
          token->text = {};
          token->cdata = false;
          pos_ += n + 3;
          return true;
        }
      } else if (p[1] != '!' && p[1] != '?') {
        std::size_t n = QuickTagName(token, p + 1, p + avail);
        if (n == 0) {
          n = ScanName(p + 1, p + avail);
          if (n > 0 && n + 1 < avail) SetName(token, p + 1, n, p + avail);
        }
        if (n > 0 && n + 1 < avail && p[1 + n] == '>') {  // no attributes
          token->kind = TokenKind::kStartTag;
          token->text = {};
          token->cdata = false;
          pos_ += n + 2;
          return true;
        }
        return QuickStartTag(token, n);
      }
    }
    return NextSlow(token);
  }

  // From now on Next hands out only character data and end tags: start tags
  // (a self-closing one still gives its end tag), comments, processing
  // instructions and declarations are read and checked but not handed out.
  // Markup still ends a chunk of character data.
  void TextAndEndTagsOnly();

  // For a caller that drops the content of an element: reads on through it
  // without handing out tokens, for as long as that content is of the
  // commonest kind, that is character data of printable ASCII and LF
  // without references, and tags whose names are short ASCII names without
  // ':' and not in `stop`, with at most one attribute whose value is short
  // and plain. *depth counts the open elements being passed over (at least
  // 1): a start tag adds one, an end tag takes one, and the end tag of the
  // last one is left unread. Stops before anything else (a tag named in
  // `stop`, a reference, a comment, the end of the buffer...), which Next
  // then reads as usual, with the same checks and errors. Returns the
  // number of end tags passed over.
  std::uint64_t SkipContent(std::uint64_t* depth, const NameSet& stop);

  bool Failed() const { return failed_; }
  // The error; only when Failed().
  const Error& Err() const { return err_; }

 private:
  // Buffer handling. Offsets are relative to pos_, which Fill may move.
  bool Fill();
  bool Ensure(std::size_t n);
  std::size_t Find(std::string_view seq, std::size_t from);
  std::int64_t LineAt(std::size_t at) const;
  bool Fail(std::size_t at, std::string message);
  bool FailChar(std::size_t at, std::string message);
  bool FailEof();

  // Next, for every token the inline part does not read.
  bool NextSlow(Token* token);
  // Next for a start tag with attributes, or one cut off by the buffer's end;
  // n is the length of the name Next read (and set as token's when the
  // buffer holds a byte after it), 0 when it read none.
  bool QuickStartTag(Token* token, std::size_t n);
  // Whether Next may take its short way: nothing pending, no buffer held.
  void SetQuick() {
    quick_ = !failed_ && !pendingEnd_ && !atStart_ && held_ == nullptr && !textAndEndTagsOnly_;
  }
  // Reads the next token of any kind.
  bool Read(Token* token);
  // Token readers, each called with the token's first byte at pos_.
  bool Text(Token* token);
  // Text's short way for text whose first byte past the plain start, at
  // from, is a '&': checks and decodes it in one pass when the buffer holds
  // it to its '<', setting its raw length *len and decoded length *n. False,
  // with nothing changed, for anything else (a CR, a bad or cut reference, a
  // fault), which the general way then reads and reports.
  bool QuickDecode(std::size_t from, std::size_t* len, std::size_t* n);
  std::size_t ScanText(std::size_t from, bool* amp, bool* cr, bool* more);
  std::size_t PieceEnd(std::size_t at) const;
  bool Markup(Token* token, bool first);
  bool StartTag(Token* token);
  int ParseStartTag(Token* token);
  bool FindTagEnd();
  bool CutOff(const char* q, const char* e) const;
  bool EndTag(Token* token);
  bool Comment(Token* token);
  bool Cdata(Token* token);
  bool ProcInst(Token* token, bool first);
  bool XmlDeclaration(std::size_t from, std::size_t to);
  bool Directive(Token* token);

  // Checks of the bytes in [from, to).
  bool CheckChars(std::size_t from, std::size_t to, bool cdataEnd, bool* amp, bool* cr);
  bool CheckAttrValue(std::size_t from, std::size_t to);
  bool CheckReferences(std::size_t from, std::size_t to);
  // Decodes references (when amp) and line ends (when cr: the text holds a
  // CR) in place; returns the decoded length. A reference that is not one
  // fails the tokenizer, with the text left as it was.
  std::size_t Decode(std::size_t from, std::size_t to, bool amp, bool cr);
  // Room for n decoded bytes, kept for reuse.
  char* Scratch(std::size_t n);

  Source* source_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  const std::size_t maxMarkup_;
  const std::size_t pieceSize_;   // text is handed out in pieces once this long
  std::unique_ptr<char[]> held_;  // an earlier buffer that holds the last token
  std::size_t heldCap_ = 0;
  std::unique_ptr<char[]> spare_;  // an earlier buffer free for reuse
  std::size_t spareCap_ = 0;
  // Of SkipContent: the tags it found plain, for the stop set it was given.
  std::unique_ptr<TagCache> tagCache_;
  NameSet tagCacheFor_;
  std::unique_ptr<char[]> scratch_;  // see Decode
  std::size_t scratchCap_ = 0;
  std::size_t pos_ = 0;           // start of the unread input in buf_
  std::size_t end_ = 0;           // end of the bytes read into buf_
  std::int64_t linesBefore_ = 0;  // line ends in the input already dropped from buf_
  // Line ends that decoding in place removed from (or added to) the bytes
  // before pos_, so that counting them still gives the input's lines.
  std::int64_t decodedLines_ = 0;
  bool atStart_ = true;  // nothing has been read yet
  bool eof_ = false;
  bool failed_ = false;
  bool pendingEnd_ = false;  // the end tag of a self-closing tag comes next
  bool textAndEndTagsOnly_ = false;
  bool readingText_ = false;  // Fill reads on for text, to which maxMarkup_ does not apply
  bool quick_ = false;        // see SetQuick
  // Next's short way found the text at plainAt_ plain for plainLen_ bytes
  // (none when plainAt_ is kNoPlain); Fill, which moves the bytes, forgets it.
  static constexpr std::size_t kNoPlain = static_cast<std::size_t>(-1);
  std::size_t plainAt_ = kNoPlain;
  std::size_t plainLen_ = 0;
  Token pending_;
  // Of the start tag being read, to refuse repeats: a list while short, a
  // hash set besides once long.
  std::vector<std::string_view> attrNames_;
  std::unordered_set<std::string_view> attrSet_;
  Error err_;
};

}  // namespace xmltok
