#include "xml/xmltok.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "xml/xmlchars.h"

namespace xmltok {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

std::string FaultText(const CharScan& s) {
  switch (s.fault) {
    case CharScan::kBadUtf8:
      return "invalid UTF-8";
    case CharScan::kBadChar: {
      char text[48];
      std::snprintf(text, sizeof text, "illegal character code U+%04X", s.cp);
      return text;
    }
    case CharScan::kCdataEnd:
      return "unescaped ]]> not in CDATA section";
    case CharScan::kNone:
      break;
  }
  return "";
}

}  // namespace

std::int64_t StringSource::Read(char* dst, std::size_t n, std::string*) {
  std::size_t k = std::min(n, bytes_.size());
  std::memcpy(dst, bytes_.data(), k);
  bytes_.remove_prefix(k);
  return static_cast<std::int64_t>(k);
}

Tokenizer::Tokenizer(Source* source, std::size_t blockSize, std::size_t maxMarkup)
    : source_(source),
      cap_(std::max<std::size_t>(blockSize, 1)),
      maxMarkup_(std::max<std::size_t>(maxMarkup, 16)),
      pieceSize_(std::min(std::max(cap_ / 2, std::size_t{1} << 16), maxMarkup_ / 2)) {
  buf_.reset(new char[cap_]);
}

// Reads more input after end_. When the buffer is full, the unread bytes
// from pos_ on first move to another buffer (twice as large when they fill
// this one) and pos_ becomes 0; the full buffer is kept as it is while it may
// hold the last token returned (see Next). Returns false at the end of the
// input or when the source fails (then failed_ is set).
bool Tokenizer::Fill() {
  plainAt_ = kNoPlain;
  if (eof_ || failed_) return false;
  if (end_ - pos_ >= maxMarkup_ && !readingText_) {
    // Text is handed out in pieces instead.
    char limit[64];
    std::snprintf(limit, sizeof limit, "markup longer than %zu %s does not end",
                  maxMarkup_ % (1 << 20) == 0 ? maxMarkup_ >> 20 : maxMarkup_,
                  maxMarkup_ % (1 << 20) == 0 ? "MiB" : "bytes");
    return Fail(0, limit);
  }
  if (end_ == cap_) {
    char* b = buf_.get();
    linesBefore_ += CountLineEnds(b, pos_, b + end_) + decodedLines_;
    decodedLines_ = 0;
    const std::size_t keep = end_ - pos_;
    const std::size_t cap = keep == cap_ ? cap_ * 2 : cap_;
    std::unique_ptr<char[]> next;
    if (spare_ != nullptr && spareCap_ == cap) {
      next = std::move(spare_);
    } else {
      next.reset(new char[cap]);
    }
    std::memcpy(next.get(), b + pos_, keep);
    if (held_ == nullptr) {  // this buffer holds the last token
      held_ = std::move(buf_);
      heldCap_ = cap_;
    } else {  // only the bytes just moved
      spare_ = std::move(buf_);
      spareCap_ = cap_;
    }
    buf_ = std::move(next);
    cap_ = cap;
    pos_ = 0;
    end_ = keep;
  }
  std::string reason;
  std::int64_t n = source_->Read(buf_.get() + end_, cap_ - end_, &reason);
  if (n < 0) {
    failed_ = true;
    err_ = Error{true, LineAt(end_ - pos_), std::move(reason)};
    return false;
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(n);
  return true;
}

// Makes at least n bytes from pos_ on available; false when the input ends first.
bool Tokenizer::Ensure(std::size_t n) {
  while (end_ - pos_ < n) {
    if (!Fill()) return false;
  }
  return true;
}

// The offset of the first seq at or after from, reading as far as needed;
// kNone when the input ends first.
std::size_t Tokenizer::Find(std::string_view seq, std::size_t from) {
  for (;;) {
    std::string_view have(buf_.get() + pos_, end_ - pos_);
    std::size_t k = have.find(seq, from);
    if (k != kNone) return k;
    if (have.size() >= seq.size()) from = std::max(from, have.size() - seq.size() + 1);
    if (!Fill()) return kNone;
  }
}

std::int64_t Tokenizer::LineAt(std::size_t at) const {
  const char* b = buf_.get();
  return linesBefore_ + decodedLines_ + CountLineEnds(b, pos_ + at, b + end_) + 1;
}

bool Tokenizer::Fail(std::size_t at, std::string message) {
  failed_ = true;
  err_ = Error{false, LineAt(at), std::move(message)};
  return false;
}

// Fails with message, unless the bytes at `at` are no XML character at all,
// which is then the fault reported.
bool Tokenizer::FailChar(std::size_t at, std::string message) {
  // A character cut off by the end of the buffer is judged whole.
  Ensure(at + 4);
  if (failed_ && err_.read) return false;  // the source failed; that error stands
  std::size_t n = std::min<std::size_t>(4, end_ - pos_ - at);
  CharScan s = ScanChars(buf_.get() + pos_ + at, 0, n, 0, false, false);
  if (s.fault != CharScan::kNone && s.at == 0) return Fail(at, FaultText(s));
  return Fail(at, std::move(message));
}

bool Tokenizer::FailEof() {
  if (failed_) return false;  // the source failed; that error stands
  return Fail(end_ - pos_, "unexpected end of input");
}

bool Tokenizer::NextSlow(Token* token) {
  if (held_ != nullptr) {  // the token before the last one is free to go
    spare_ = std::move(held_);
    spareCap_ = heldCap_;
  }
  bool got;
  for (;;) {
    got = Read(token);
    if (!got || !textAndEndTagsOnly_ || token->kind == TokenKind::kText ||
        token->kind == TokenKind::kEndTag) {
      break;
    }
  }
  SetQuick();
  return got;
}

bool Tokenizer::QuickStartTag(Token* token, std::size_t n) {
  // The usual one, <name attr="value">, with a short plain value, is read
  // here as ParseStartTag would; one attribute cannot repeat.
  const char* end =
      n > 0 ? QuickOneAttributeEnd(buf_.get() + pos_ + 1 + n, buf_.get() + end_) : nullptr;
  if (end != nullptr) {
    token->kind = TokenKind::kStartTag;
    token->text = {};
    token->cdata = false;
    pos_ = static_cast<std::size_t>(end - buf_.get());
    return true;
  }
  const bool got = StartTag(token);
  SetQuick();
  return got;
}

NameSet::NameSet(std::initializer_list<std::string_view> names) : names_(names) {
  for (std::string_view n : names_) {
    if (n.size() < 64) lengths_ |= std::uint64_t{1} << n.size();
  }
}

std::uint64_t Tokenizer::SkipContent(std::uint64_t* depth, const NameSet& stop) {
  if (!quick_) return 0;  // as Next's short way: nothing pending, no buffer held
  if (tagCache_ == nullptr || !tagCacheFor_.SameAs(stop)) {
    tagCache_ = std::make_unique<TagCache>();
    tagCacheFor_ = stop;
  }
  std::uint64_t ended = 0;
  const char* b = buf_.get();
  pos_ = static_cast<std::size_t>(
      SkipPlainContent(b + pos_, b + end_, depth, &ended, stop, tagCache_.get()) - b);
  return ended;
}

void Tokenizer::TextAndEndTagsOnly() {
  textAndEndTagsOnly_ = true;
  SetQuick();
}

bool Tokenizer::Read(Token* token) {
  // The common tokens' short way is Next's, inline in the caller.
  if (failed_) return false;
  if (pendingEnd_) {
    pendingEnd_ = false;
    *token = pending_;
    return true;
  }
  if (pos_ == end_ && !Fill()) return false;
  bool first = atStart_;
  if (atStart_) {
    atStart_ = false;
    if (Ensure(3) && std::memcmp(buf_.get() + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
    if (failed_) return false;
    if (pos_ == end_ && !Fill()) return false;
  }
  if (buf_[pos_] == '<') return Markup(token, first);
  return Text(token);
}

bool Tokenizer::Text(Token* token) {
  // Plain ASCII up to the '<' is taken at once; anything else is checked,
  // reading on while the buffer ends first: a chunk is always whole.
  std::size_t len;
  std::size_t from =
      plainAt_ == pos_ ? plainLen_ : FindSpecial(buf_.get() + pos_, 0, end_ - pos_);
  plainAt_ = kNoPlain;
  bool amp = false, cr = false, more = false;
  std::size_t n;
  if (from < end_ - pos_ && buf_[pos_ + from] == '<') {
    len = from;  // plain text: nothing to check or decode
    n = len;
  } else if (from < end_ - pos_ && buf_[pos_ + from] == '&' && QuickDecode(from, &len, &n)) {
    // checked and decoded in one pass
  } else {
    len = ScanText(from, &amp, &cr, &more);
    if (failed_) return false;
    n = (amp || cr) ? Decode(0, len, amp, cr) : len;
    if (failed_) return false;
  }
  token->kind = TokenKind::kText;
  token->name = {};
  token->prefix = {};
  token->text = std::string_view(buf_.get() + pos_, n);
  token->cdata = false;
  token->more = more;
  pos_ += len;
  return true;
}

bool Tokenizer::QuickDecode(std::size_t from, std::size_t* len, std::size_t* n) {
#if defined(__SSE2__)
  char* const b = buf_.get() + pos_;
  const char* const limit = buf_.get() + end_;
  const char* r = b + from;
  // Long text takes the general way, so that scratch_ stays small.
  const char* const span = r + std::min<std::size_t>(static_cast<std::size_t>(limit - r), 1 << 16);
  // Each 16 bytes are stored whole, and the decoded text is never longer
  // than the raw.
  char* const out = Scratch(static_cast<std::size_t>(span - r) + 16);
  char* w = out;
  std::int64_t lineFeedRefs = 0;
  for (;;) {
    if (span - r < 16) return false;  // the general way reads on
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    // SpecialBytes, but for LF and tab, which text holds as they are.
    const __m128i special = _mm_andnot_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
        SpecialBytes(v));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      r += 16;
      w += 16;
      continue;
    }
    const auto k = static_cast<unsigned>(__builtin_ctz(mask));
    r += k;
    w += k;
    const auto c = static_cast<unsigned char>(*r);
    if (c == '&') {
      std::uint32_t cp = 0;
      const std::size_t rk = ReadReference(r, limit, &cp, nullptr);
      if (rk == 0 || cp == '\r') return false;
      lineFeedRefs += cp == '\n';
      w += EncodeUtf8(cp, w);
      r += rk;
    } else if (c == '<') {
      break;
    } else if (c == '>') {
      if (r - b >= 2 && r[-1] == ']' && r[-2] == ']') return false;
      ++r;
      ++w;
    } else if (c >= 0x80) {
      // A run of non-ASCII bytes is whole characters when it is valid.
      const char* q = r;
      while (q < span && static_cast<unsigned char>(*q) >= 0x80) ++q;
      const auto run = static_cast<std::size_t>(q - r);
      if (q == span || ScanChars(r, 0, run, 0, false, false).fault != CharScan::kNone) {
        return false;
      }
      std::memcpy(w, r, run);
      w += run;
      r = q;
    } else {
      return false;  // a CR, or a character XML does not allow
    }
  }
  // As Decode leaves it: the decoded text, then raw bytes left over, whose
  // line feeds are counted again.
  const auto decoded = static_cast<std::size_t>(w - out);
  *len = static_cast<std::size_t>(r - b);
  *n = from + decoded;
  std::memcpy(b + from, out, decoded);
  decodedLines_ -= lineFeedRefs + std::count(b + *n, b + *len, '\n');
  return true;
#else
  (void)from, (void)len, (void)n;
  return false;
#endif
}

// The length of the text at pos_, checking its characters from `from` on
// (those before are plain) and reading on until its '<' or the end of input;
// or, once a block of it is checked, the length of a piece of it (*more).
std::size_t Tokenizer::ScanText(std::size_t from, bool* amp, bool* cr, bool* more) {
  for (;;) {
    const bool partial = !eof_;
    CharScan s = ScanChars(buf_.get() + pos_, from, end_ - pos_, '<', true, partial);
    *amp |= s.amp;
    *cr |= s.cr;
    if (s.fault != CharScan::kNone) {
      Fail(s.at, FaultText(s));
      return 0;
    }
    if (s.stopped || !partial) return s.at;  // the '<', or the end of the input: no error there
    from = s.at;
    if (from >= pieceSize_) {
      const std::size_t piece = PieceEnd(from);
      if (piece > 0) {
        *more = true;
        return piece;
      }
    }
    readingText_ = true;
    const bool filled = Fill();
    readingText_ = false;
    if (!filled && failed_) return 0;
  }
}

// Where a piece of the checked text [0, at) may end, before its last
// character: not within a reference whose ';' is still to come, nor after a
// CR that a LF may follow, nor after a ']' that may begin "]]>"; at itself is
// the start of a character.
std::size_t Tokenizer::PieceEnd(std::size_t at) const {
  const char* b = buf_.get() + pos_;
  // At least the last character stays for the next piece, so that a piece
  // is always followed by more of its text.
  std::size_t cut = at - 1;
  while (cut > 0 && (static_cast<unsigned char>(b[cut]) & 0xC0) == 0x80) --cut;
  // The longest reference is the longest numeric one ("&#x10FFFF;") plus
  // leading zeros; 64 bytes without a ';' is no reference anyway.
  const std::size_t look = cut > 64 ? cut - 64 : 0;
  for (std::size_t i = cut; i > look; --i) {
    if (b[i - 1] == ';') break;
    if (b[i - 1] == '&') {
      cut = i - 1;
      break;
    }
  }
  if (cut > 0 && b[cut - 1] == '\r') --cut;
  for (int k = 0; k < 2 && cut > 0 && b[cut - 1] == ']'; ++k) --cut;
  return cut;
}

bool Tokenizer::Markup(Token* token, bool first) {
  if (!Ensure(2)) return FailEof();
  const char c = buf_[pos_ + 1];
  if (c == '/') return EndTag(token);
  if (c == '?') return ProcInst(token, first);
  if (c != '!') return StartTag(token);
  if (!Ensure(3)) return FailEof();
  if (buf_[pos_ + 2] == '-') {
    if (!Ensure(4)) return FailEof();
    if (buf_[pos_ + 3] != '-') return Fail(2, "invalid comment: expected <!--");
    return Comment(token);
  }
  if (buf_[pos_ + 2] == '[') {
    if (!Ensure(9)) return FailEof();
    if (std::memcmp(buf_.get() + pos_, "<![CDATA[", 9) != 0) {
      return Fail(2, "invalid <![ section: expected <![CDATA[");
    }
    return Cdata(token);
  }
  return Directive(token);
}

bool Tokenizer::StartTag(Token* token) {
  // A tag cut off by the end of the buffer is parsed again only once its
  // end is in (or the input's), so a long one read in small blocks costs its
  // length once.
  int got = ParseStartTag(token);
  if (got != 0) return got > 0;
  FindTagEnd();
  if (failed_) return false;
  for (;;) {
    got = ParseStartTag(token);
    if (got != 0) return got > 0;
    if (!Fill()) return FailEof();
  }
}

// Reads on until the buffer holds the '>' that ends the start tag at pos_
// (outside quoted values) or a '<', where parsing finds a fault; false when
// the input ends first.
bool Tokenizer::FindTagEnd() {
  std::size_t i = 1;
  char quote = 0;
  for (;;) {
    const char* b = buf_.get() + pos_;
    const std::size_t n = end_ - pos_;
    for (; i < n; ++i) {
      const char c = b[i];
      if (c == '<') return true;
      if (quote != 0) {
        const void* q = std::memchr(b + i, quote, n - i);
        const void* lt = std::memchr(b + i, '<', n - i);
        if (lt != nullptr && (q == nullptr || lt < q)) return true;
        if (q == nullptr) {
          i = n;
          break;
        }
        i = static_cast<std::size_t>(static_cast<const char*>(q) - b);
        quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return true;
      }
    }
    if (!Fill()) return false;
  }
}

// Whether a name that stopped at q may go on past the bytes read so far:
// q is their end e, or a UTF-8 sequence begins at q that e cuts off.
bool Tokenizer::CutOff(const char* q, const char* e) const {
  if (q == e) return true;
  if (eof_) return false;
  const auto c = static_cast<unsigned char>(*q);
  const std::ptrdiff_t len = c > 0xF4 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
  if (e - q >= len) return false;
  for (const char* r = q + 1; r < e; ++r) {
    if ((static_cast<unsigned char>(*r) & 0xC0) != 0x80) return false;
  }
  return true;
}

// Reads the start tag at pos_ from the bytes in the buffer: 1 when done, 0
// when they end first, -1 on a fault (failed_ is set).
int Tokenizer::ParseStartTag(Token* token) {
  const char* b = buf_.get() + pos_;
  const char* e = buf_.get() + end_;
  const char* p = b + 1;
  auto at = [b](const char* q) { return static_cast<std::size_t>(q - b); };
  std::size_t n = QuickTagName(token, p, e);
  if (n == 0) {
    n = ScanName(p, e);
    if (CutOff(p + n, e)) return 0;
    if (n == 0) {
      FailChar(1, "expected element name after <");
      return -1;
    }
    SetName(token, p, n, e);
  }
  p += n;
  bool selfClosing = false;
  attrNames_.clear();
  if (!attrSet_.empty()) attrSet_.clear();
  for (;;) {
    const char* space = p;
    while (p < e && IsSpace(*p)) ++p;
    if (p == e) return 0;
    if (*p == '>') {
      ++p;
      break;
    }
    if (*p == '/') {
      if (p + 1 == e) return 0;
      if (p[1] != '>') {
        FailChar(at(p + 1), "expected /> in element");
        return -1;
      }
      selfClosing = true;
      p += 2;
      break;
    }
    if (*p == '<') {
      Fail(at(p), "unexpected < in element");
      return -1;
    }
    if (p == space) {
      FailChar(at(p), "expected white space before attribute");
      return -1;
    }
    n = QuickNameLength(p, e);
    if (n == 0) {
      n = ScanName(p, e);
      if (CutOff(p + n, e)) return 0;
      if (n == 0) {
        FailChar(at(p), "expected attribute name in element");
        return -1;
      }
    }
    std::string_view attr(p, n);
    p += n;
    while (p < e && IsSpace(*p)) ++p;
    if (p == e) return 0;
    if (*p != '=') {
      FailChar(at(p), "expected = after attribute name");
      return -1;
    }
    ++p;
    while (p < e && IsSpace(*p)) ++p;
    if (p == e) return 0;
    if (*p != '"' && *p != '\'') {
      FailChar(at(p), "expected quoted attribute value");
      return -1;
    }
    const char q = *p++;
    const char* close = QuickValueEnd(p, e, q);
    if (close == nullptr) {
      close = static_cast<const char*>(std::memchr(p, q, static_cast<std::size_t>(e - p)));
      const std::size_t plain = close == nullptr ? 0 : FindSpecial(p, 0, at(close) - at(p));
      if (close == nullptr || p + plain != close) {
        // A '<' can only be a fault in a value; refusing it at once keeps a
        // damaged value from making us read on to the end of the input.
        const auto* lt = static_cast<const char*>(
            std::memchr(p, '<', static_cast<std::size_t>((close != nullptr ? close : e) - p)));
        if (lt != nullptr) {
          Fail(at(lt), "unescaped < inside quoted string");
          return -1;
        }
        if (close == nullptr) return 0;
        if (!CheckAttrValue(at(p), at(close))) return -1;
      }
    }
    bool repeated;
    if (attrNames_.size() < 16) {
      repeated = std::find(attrNames_.begin(), attrNames_.end(), attr) != attrNames_.end();
      attrNames_.push_back(attr);
      if (attrNames_.size() == 16) attrSet_.insert(attrNames_.begin(), attrNames_.end());
    } else {
      repeated = !attrSet_.insert(attr).second;
    }
    if (repeated) {
      Fail(at(attr.data()), "attribute " + std::string(attr) + " repeated in element");
      return -1;
    }
    p = close + 1;
  }
  token->kind = TokenKind::kStartTag;
  token->text = {};
  token->cdata = false;
  pos_ += at(p);
  if (selfClosing) {
    pending_ = *token;
    pending_.kind = TokenKind::kEndTag;
    pendingEnd_ = true;
  }
  return 1;
}

bool Tokenizer::EndTag(Token* token) {
  std::size_t gt = Find(">", 2);
  if (gt == kNone) return FailEof();
  const char* b = buf_.get() + pos_;
  const char* e = b + gt;
  const char* p = b + 2;
  std::size_t n = ScanName(p, e);
  if (n == 0) return FailChar(2, "expected element name after </");
  SetName(token, p, n, buf_.get() + end_);
  p += n;
  while (p < e && IsSpace(*p)) ++p;
  if (p != e) return FailChar(static_cast<std::size_t>(p - b), "expected > to end element");
  token->kind = TokenKind::kEndTag;
  token->text = {};
  token->cdata = false;
  pos_ += gt + 1;
  return true;
}

bool Tokenizer::CheckChars(std::size_t from, std::size_t to, bool cdataEnd, bool* amp, bool* cr) {
  CharScan s = ScanChars(buf_.get() + pos_, from, to, 0, cdataEnd, false);
  if (s.fault != CharScan::kNone) return Fail(s.at, FaultText(s));
  *amp = s.amp;
  *cr = s.cr;
  return true;
}

bool Tokenizer::CheckAttrValue(std::size_t from, std::size_t to) {
  bool amp = false, cr = false;
  if (!CheckChars(from, to, false, &amp, &cr)) return false;
  return !amp || CheckReferences(from, to);
}

char* Tokenizer::Scratch(std::size_t n) {
  if (n > scratchCap_) {
    scratchCap_ = std::max(n, scratchCap_ * 2);
    scratch_.reset(new char[scratchCap_]);
  }
  return scratch_.get();
}

bool Tokenizer::CheckReferences(std::size_t from, std::size_t to) {
  const char* b = buf_.get() + pos_;
  const char* e = b + to;
  for (auto* p = static_cast<const char*>(std::memchr(b + from, '&', to - from)); p != nullptr;
       p = static_cast<const char*>(std::memchr(p + 1, '&', static_cast<std::size_t>(e - p - 1)))) {
    std::uint32_t cp;
    std::string bad;
    if (ReadReference(p, e, &cp, &bad) == 0) {
      return Fail(static_cast<std::size_t>(p - b), "invalid character entity " + bad);
    }
  }
  return true;
}

std::size_t Tokenizer::Decode(std::size_t from, std::size_t to, bool amp, bool cr) {
  // Every reference is at least as long as its UTF-8 form, and CR LF shrinks,
  // so the decoded text is written over the raw text, never ahead of it.
  char* b = buf_.get() + pos_;
  const char* limit = buf_.get() + end_;
  const char* r = b + from;
  const char* e = b + to;
  // Text with references is decoded into scratch_, each reference checked
  // on the way, and copied back only when all are good: a bad one leaves the
  // raw text as it was, which its line number is counted on.
  char* const out = amp ? Scratch(to - from) : b + from;
  // The next '&' and CR at or after r, found a run at a time. References
  // come a few dozen bytes apart: the '&' is looked for inline.
  auto next = [e](const char* from, char c) {
    const void* p = std::memchr(from, c, static_cast<std::size_t>(e - from));
    return p == nullptr ? e : static_cast<const char*>(p);
  };
  auto nextAmpFrom = [e](const char* from) {
#if defined(__SSE2__)
    for (; e - from >= 16; from += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
      if (m != 0) return from + __builtin_ctz(m);
    }
#endif
    while (from < e && *from != '&') ++from;
    return from;
  };
  const char* nextAmp = amp ? nextAmpFrom(r) : e;
  const char* nextCr = cr ? next(r, '\r') : e;
  // Line ends the decoding adds or removes, for line numbers: without a CR
  // in the raw text, only references to LF or CR change them.
  const bool rawCr = nextCr != e;
  const std::int64_t rawLines = rawCr ? CountLineEnds(b + from, to - from, limit) : 0;
  std::int64_t lineFeedRefs = 0;
  bool crRef = false;
  char* w = out;
  while (r < e) {
    const char* stop = std::min(nextAmp, nextCr);
    if (stop > r) {  // plain bytes up to the next '&' or CR
      const auto k = static_cast<std::size_t>(stop - r);
      if (w != r) std::memmove(w, r, k);
      w += k;
      r = stop;
      continue;
    }
    const char c = *r;
    if (c == '&' && amp) {
      std::uint32_t cp = 0;
      std::string bad;
      const std::size_t k = ReadReference(r, e, &cp, &bad);
      if (k == 0) {
        Fail(static_cast<std::size_t>(r - b), "invalid character entity " + bad);
        return 0;
      }
      r += k;
      lineFeedRefs += cp == '\n';
      crRef |= cp == '\r';
      w += EncodeUtf8(cp, w);
      nextAmp = nextAmpFrom(r);
    } else if (c == '\r') {
      *w++ = '\n';
      r += (r + 1 < e && r[1] == '\n') ? 2 : 1;
      nextCr = next(r, '\r');
    } else {
      *w++ = *r++;
    }
  }
  // The region keeps its length: the decoded text, then raw bytes left over
  // (LF among them), all counted again when lines are next counted.
  const std::size_t n = static_cast<std::size_t>(w - out);
  if (amp) std::memcpy(b + from, out, n);
  if (rawCr) {
    decodedLines_ += rawLines - CountLineEnds(b + from, to - from, limit);
  } else if (crRef) {
    // The raw line ends were its line feeds, those of references aside.
    const auto feeds = std::count(b + from, b + from + n, '\n');
    decodedLines_ += feeds - lineFeedRefs - CountLineEnds(b + from, to - from, limit);
  } else {
    decodedLines_ -= lineFeedRefs + std::count(b + from + n, b + to, '\n');
  }
  return n;
}

}  // namespace xmltok
