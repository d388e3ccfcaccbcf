/*
 * Turns client bytes into requests incrementally and writes RESP replies into a caller-owned
 * string. Feed appends to buf_, and Next consumes from pos_, picking the array path
 * (nextMultiBulk, whose headers come from readNumberLine) when the byte at pos_ is '*' and the
 * inline path (SplitInline) otherwise. A half-read array lives in pendingArgs_, bulkLen_,
 * partialBytes_ and partial_, so a request split across Feed calls resumes where it stopped
 * without rereading headers. Any failure goes through fail, which sets error_ and drops buffered
 * state, and every later Next returns kError.
 */
#include "wire.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace searchserver {

void RequestParser::Feed(std::string_view bytes) {
  // After an error, fed bytes are discarded, so the buffer stays empty.
  if (!error_.empty()) return;
  // Drop what earlier requests consumed before growing the buffer.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= 64 * 1024)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

// Frees the buffered bytes and finished elements; pendingArgs_ and bulkLen_ keep their values,
// which does no harm because Feed and Next check error_ before anything else.
RequestParser::Status RequestParser::fail(std::string text) {
  error_ = "Protocol error: " + std::move(text);
  buf_.clear();
  pos_ = 0;
  partial_.clear();
  return Status::kError;
}

RequestParser::Status RequestParser::Next(std::vector<std::string>* args) {
  if (!error_.empty()) return Status::kError;
  for (;;) {
    // Between requests the first byte picks the format; mid-array the byte at pos_ is element data
    // or a '$' header, so parsing must resume in nextMultiBulk.
    if (pendingArgs_ == 0) {
      if (pos_ == buf_.size()) return Status::kNeedMore;
      const Status s = buf_[pos_] == '*' ? nextMultiBulk(args) : nextInline(args);
      // Empty arrays and blank lines are skipped, as Redis does.
      if (s == Status::kRequest && args->empty()) continue;
      return s;
    }
    const Status s = nextMultiBulk(args);
    if (s == Status::kRequest && args->empty()) continue;
    return s;
  }
}

RequestParser::Status RequestParser::nextInline(std::vector<std::string>* args) {
  const char* start = buf_.data() + pos_;
  const std::size_t avail = buf_.size() - pos_;
  const void* nl = std::memchr(start, '\n', avail);
  if (nl == nullptr) {
    // With no newline yet, more than kMaxInline buffered bytes means the line can never fit.
    if (avail > kMaxInline) return fail("too big inline request");
    return Status::kNeedMore;
  }
  std::size_t len = static_cast<const char*>(nl) - start;
  if (len > kMaxInline) return fail("too big inline request");
  pos_ += len + 1;
  // Both LF and CRLF endings are accepted; pos_ has already moved past the LF.
  if (len > 0 && start[len - 1] == '\r') --len;
  args->clear();
  if (!SplitInline(std::string_view(start, len), args)) return fail("unbalanced quotes in request");
  return Status::kRequest;
}

RequestParser::Status RequestParser::readNumberLine(char prefix, std::int64_t* value) {
  const char* start = buf_.data() + pos_;
  const std::size_t avail = buf_.size() - pos_;
  if (avail == 0) return Status::kNeedMore;
  if (start[0] != prefix) {
    const unsigned char c = static_cast<unsigned char>(start[0]);
    return fail(std::string("expected '") + prefix + "', got '" +
                (c >= 0x20 && c < 0x7f ? std::string(1, start[0]) : std::string("?")) + "'");
  }
  // The scan is capped at kMaxInline + 1 bytes, so a long unterminated header is not scanned in
  // full on every call.
  const void* cr = std::memchr(start, '\r', std::min(avail, kMaxInline + 1));
  if (cr == nullptr) {
    if (avail > kMaxInline) {
      return fail(prefix == '*' ? "too big mbulk count string" : "too big bulk count string");
    }
    return Status::kNeedMore;
  }
  const std::size_t len = static_cast<const char*>(cr) - start;
  // CR found as the last buffered byte.
  if (len + 1 >= avail) return Status::kNeedMore;  // the LF has not arrived yet
  if (start[len + 1] != '\n') return fail(prefix == '*' ? "invalid multibulk length" : "invalid bulk length");
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(start + 1, start + len, n);
  // from_chars accepts a leading minus, so "*-1" yields -1, and it rejects '+' and out-of-range
  // values. len < 2 demands at least one digit, so "*\r\n" fails. Example: "$12\r\n" gives len 3,
  // n 12, and pos_ advances 5.
  if (ec != std::errc() || end != start + len || len < 2) {
    return fail(prefix == '*' ? "invalid multibulk length" : "invalid bulk length");
  }
  *value = n;
  pos_ += len + 2;
  return Status::kRequest;
}

RequestParser::Status RequestParser::nextMultiBulk(std::vector<std::string>* args) {
  if (pendingArgs_ == 0) {
    std::int64_t count = 0;
    const Status s = readNumberLine('*', &count);
    if (s != Status::kRequest) return s;
    if (count > kMaxArgs) return fail("invalid multibulk length");
    partial_.clear();
    // These return an empty args that Next skips.
    if (count <= 0) {  // *0 and *-1 carry no command
      args->clear();
      return Status::kRequest;
    }
    pendingArgs_ = count;
    bulkLen_ = -1;
    partialBytes_ = 0;
  }
  while (pendingArgs_ > 0) {
    // A header is read once; if its data has not arrived, bulkLen_ keeps the length so the next
    // call goes straight to the data.
    if (bulkLen_ < 0) {
      std::int64_t len = 0;
      const Status s = readNumberLine('$', &len);
      if (s != Status::kRequest) return s;
      if (len < 0 || len > kMaxBulkLen) return fail("invalid bulk length");
      // partialBytes_ totals the declared lengths of this request, capping the whole request and
      // not just one element.
      if (partialBytes_ + len > kMaxRequestBytes) return fail("request too big");
      partialBytes_ += len;
      bulkLen_ = len;
    }
    const std::size_t need = static_cast<std::size_t>(bulkLen_) + 2;
    // Example: "$4" needs 6 bytes at pos_, PING plus CRLF.
    if (buf_.size() - pos_ < need) return Status::kNeedMore;
    if (buf_[pos_ + bulkLen_] != '\r' || buf_[pos_ + bulkLen_ + 1] != '\n') {
      return fail("bulk string not followed by CRLF");
    }
    partial_.emplace_back(buf_, pos_, static_cast<std::size_t>(bulkLen_));
    pos_ += need;
    bulkLen_ = -1;
    --pendingArgs_;
  }
  // Swapping hands over the elements without copying each string; partial_ is then emptied for the
  // next request.
  args->swap(partial_);
  partial_.clear();
  return Status::kRequest;
}

namespace {

// -1 marks a character that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; other bytes, including non-ASCII, must match exactly.
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? b[i] - 'A' + 'a' : b[i];
    if (x != y) return false;
  }
  return true;
}

// Appends to *words without clearing it. Quotes may start mid-word, so a"b c" gives the single
// word "ab c"; false on an unclosed quote or a closing quote not followed by a blank or the end.
bool SplitInline(std::string_view line, std::vector<std::string>* words) {
  std::size_t i = 0;
  const std::size_t n = line.size();
  for (;;) {
    while (i < n && isBlank(line[i])) ++i;
    if (i == n) return true;
    std::string word;
    bool inDouble = false, inSingle = false;
    for (;;) {
      if (inDouble) {
        if (i == n) return false;
        // \xHH needs exactly two hex digits after the x; otherwise the next branch takes the
        // character after the backslash literally, so "\x4" gives "x4".
        if (line[i] == '\\' && i + 3 < n && line[i + 1] == 'x' && hexValue(line[i + 2]) >= 0 &&
            hexValue(line[i + 3]) >= 0) {
          word += static_cast<char>(hexValue(line[i + 2]) * 16 + hexValue(line[i + 3]));
          i += 4;
        } else if (line[i] == '\\' && i + 1 < n) {
          const char c = line[i + 1];
          word += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c == 'b' ? '\b' : c == 'a' ? '\a' : c;
          i += 2;
        } else if (line[i] == '"') {
          // The closing quote must end the word.
          if (i + 1 < n && !isBlank(line[i + 1])) return false;
          ++i;
          inDouble = false;
          break;
        } else {
          word += line[i++];
        }
      } else if (inSingle) {
        if (i == n) return false;
        // In single quotes only \' is an escape; any other backslash is kept.
        if (line[i] == '\\' && i + 1 < n && line[i + 1] == '\'') {
          word += '\'';
          i += 2;
        } else if (line[i] == '\'') {
          if (i + 1 < n && !isBlank(line[i + 1])) return false;
          ++i;
          inSingle = false;
          break;
        } else {
          word += line[i++];
        }
      } else {
        if (i == n || isBlank(line[i])) break;
        if (line[i] == '"') {
          inDouble = true;
          ++i;
        } else if (line[i] == '\'') {
          inSingle = true;
          ++i;
        } else {
          word += line[i++];
        }
      }
    }
    words->push_back(std::move(word));
  }
}

namespace {

void appendLine(std::string& out, char kind, std::string_view text) {
  out += kind;
  const std::size_t start = out.size();
  out.append(text);
  // Only the appended text is rewritten, not what out held before.
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out += "\r\n";
}

void appendNumberLine(std::string& out, char kind, std::int64_t n) {
  char buf[24];
  buf[0] = kind;
  const auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf, n);
  (void)ec;  // 21 bytes always hold an int64
  out.append(buf, end);
  out += "\r\n";
}

}  // namespace

void AppendStatus(std::string& out, std::string_view text) { appendLine(out, '+', text); }
void AppendError(std::string& out, std::string_view text) { appendLine(out, '-', text); }
void AppendInteger(std::string& out, std::int64_t n) { appendNumberLine(out, ':', n); }
void AppendArrayHeader(std::string& out, std::int64_t count) { appendNumberLine(out, '*', count); }
void AppendNullBulk(std::string& out) { out += "$-1\r\n"; }

void AppendBulk(std::string& out, std::string_view bytes) {
  // The length prefix frames the raw bytes, so bulk payloads keep their CR and LF unchanged.
  appendNumberLine(out, '$', static_cast<std::int64_t>(bytes.size()));
  out.append(bytes);
  out += "\r\n";
}

}  // namespace searchserver
