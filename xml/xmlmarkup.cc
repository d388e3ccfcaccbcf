// The rarer markup: comments, CDATA sections, processing instructions with
// the XML declaration, and the DOCTYPE declaration.

#include <cstring>

#include "xml/xmlchars.h"
#include "xml/xmltok.h"

namespace xmltok {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool Tokenizer::Comment(Token* token) {
  std::size_t dashes = Find("--", 4);
  if (dashes == kNone || !Ensure(dashes + 3)) return FailEof();
  if (buf_[pos_ + dashes + 2] != '>') {
    return Fail(dashes, "invalid sequence \"--\" not allowed in comments");
  }
  bool amp = false, cr = false;
  if (!CheckChars(4, dashes, false, &amp, &cr)) return false;
  std::size_t n = cr ? Decode(4, dashes, false, true) : dashes - 4;
  token->kind = TokenKind::kComment;
  token->name = {};
  token->prefix = {};
  token->text = std::string_view(buf_.get() + pos_ + 4, n);
  token->cdata = false;
  pos_ += dashes + 3;
  return true;
}

bool Tokenizer::Cdata(Token* token) {
  std::size_t close = Find("]]>", 9);
  if (close == kNone) return FailEof();
  bool amp = false, cr = false;
  if (!CheckChars(9, close, false, &amp, &cr)) return false;
  std::size_t n = cr ? Decode(9, close, false, true) : close - 9;
  token->kind = TokenKind::kText;
  token->name = {};
  token->prefix = {};
  token->text = std::string_view(buf_.get() + pos_ + 9, n);
  token->cdata = true;
  token->more = false;
  pos_ += close + 3;
  return true;
}

bool Tokenizer::ProcInst(Token* token, bool first) {
  std::size_t close = Find("?>", 2);
  if (close == kNone) return FailEof();
  const char* b = buf_.get() + pos_;
  const char* e = b + close;
  std::size_t n = ScanName(b + 2, e);
  if (n == 0) return FailChar(2, "expected target name after <?");
  std::string_view target(b + 2, n);
  std::size_t from = 2 + n;
  if (from < close && !IsSpace(b[from])) {
    return FailChar(from, "expected white space after processing instruction target");
  }
  while (from < close && IsSpace(b[from])) ++from;
  bool amp = false, cr = false;
  if (!CheckChars(from, close, false, &amp, &cr)) return false;
  if (EqualsIgnoringCase(target, "xml")) {
    if (target != "xml" || !first) {
      return Fail(2, "XML declaration allowed only at the start of the input");
    }
    if (!XmlDeclaration(from, close)) return false;
  }
  std::size_t len = cr ? Decode(from, close, false, true) : close - from;
  token->kind = TokenKind::kProcInst;
  token->name = target;
  token->prefix = {};
  token->text = std::string_view(b + from, len);
  token->cdata = false;
  pos_ += close + 2;
  return true;
}

// Reads the pseudo-attributes of <?xml ...?>: version (required, "1.0"),
// then optionally encoding (UTF-8, any case) and standalone ("yes" or "no").
bool Tokenizer::XmlDeclaration(std::size_t from, std::size_t to) {
  const char* b = buf_.get() + pos_;
  std::size_t p = from;
  static constexpr std::string_view kOrder[] = {"version", "encoding", "standalone"};
  std::size_t next = 0;  // index into kOrder of the earliest name allowed
  bool sawVersion = false;
  while (p < to) {
    if (p > from && !IsSpace(b[p - 1])) return Fail(p, "malformed XML declaration");
    std::size_t n = ScanName(b + p, b + to);
    std::string_view name(b + p, n);
    std::size_t which = next;
    while (which < 3 && kOrder[which] != name) ++which;
    if (n == 0 || which == 3) return Fail(p, "malformed XML declaration");
    p += n;
    while (p < to && IsSpace(b[p])) ++p;
    if (p == to || b[p] != '=') return Fail(p, "malformed XML declaration");
    ++p;
    while (p < to && IsSpace(b[p])) ++p;
    if (p == to || (b[p] != '"' && b[p] != '\'')) return Fail(p, "malformed XML declaration");
    const char q = b[p++];
    std::size_t close = std::string_view(b, to).find(q, p);
    if (close == kNone) return Fail(p, "malformed XML declaration");
    std::string_view value(b + p, close - p);
    if (which == 0) {
      if (value != "1.0") return Fail(p, "unsupported XML version \"" + std::string(value) + "\"");
      sawVersion = true;
    } else if (which == 1) {
      if (!EqualsIgnoringCase(value, "UTF-8")) {
        return Fail(p, "unsupported encoding \"" + std::string(value) + "\"; only UTF-8 is read");
      }
    } else if (value != "yes" && value != "no") {
      return Fail(p, "malformed XML declaration");
    }
    if (!sawVersion) return Fail(from, "malformed XML declaration: version missing");
    next = which + 1;
    p = close + 1;
    while (p < to && IsSpace(b[p])) ++p;
  }
  if (!sawVersion) return Fail(from, "malformed XML declaration: version missing");
  return true;
}

bool Tokenizer::Directive(Token* token) {
  // The one declaration a document holds outside a DTD is its DOCTYPE.
  static constexpr std::string_view kDoctype = "<!DOCTYPE";
  const std::size_t have = Ensure(kDoctype.size() + 1) ? kDoctype.size() + 1 : end_ - pos_;
  if (failed_) return false;
  const std::string_view start(buf_.get() + pos_, have);
  if (!kDoctype.starts_with(start.substr(0, kDoctype.size())) ||
      (have > kDoctype.size() && !IsSpace(start.back()))) {
    return FailChar(2, "invalid declaration: expected <!DOCTYPE");
  }
  if (have <= kDoctype.size()) return FailEof();
  // Up to the '>' at depth 0: quoted strings, nested <...> (an internal
  // subset's declarations) and comments inside are passed over.
  std::size_t i = 2;
  std::size_t depth = 0;
  char quote = 0;
  for (;; ++i) {
    if (i == end_ - pos_ && !Fill()) return FailEof();
    const char c = buf_[pos_ + i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      if (!Ensure(i + 4) && failed_) return false;
      if (end_ - pos_ >= i + 4 && std::memcmp(buf_.get() + pos_ + i, "<!--", 4) == 0) {
        std::size_t close = Find("-->", i + 4);
        if (close == kNone) return FailEof();
        i = close + 2;
      } else {
        ++depth;
      }
    } else if (c == '>') {
      if (depth == 0) break;
      --depth;
    }
  }
  bool amp = false, cr = false;
  if (!CheckChars(2, i, false, &amp, &cr)) return false;
  std::size_t n = cr ? Decode(2, i, false, true) : i - 2;
  token->kind = TokenKind::kDirective;
  token->name = {};
  token->prefix = {};
  token->text = std::string_view(buf_.get() + pos_ + 2, n);
  token->cdata = false;
  pos_ += i + 1;
  return true;
}

}  // namespace xmltok
