// The reply parser and the two conversions.
#include <algorithm>
#include <cstring>
#include <limits>

#include "resp/resp.h"

namespace resp {
namespace {

constexpr std::size_t kInitialCap = 16384;
constexpr std::int64_t kMaxReserve = 1024;

// Parses a bulk or array length: -1 for the null reply, else n >= 0.
// Returns the fault text, or nullptr.
const char* ParseLen(std::string_view p, std::int64_t* n) {
  if (p.empty()) return "malformed length";
  if (p == "-1") {
    *n = -1;
    return nullptr;
  }
  std::int64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return "illegal bytes in length";
    int d = c - '0';
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return "malformed length";
    v = v * 10 + d;
  }
  *n = v;
  return nullptr;
}

// Parses the digits of an integer reply, optionally after "-".
const char* ParseInt(std::string_view p, std::int64_t* n) {
  if (p.empty()) return "malformed integer";
  bool negative = p[0] == '-';
  if (negative) {
    p.remove_prefix(1);
    if (p.empty()) return "malformed integer";
  }
  // Accumulate the magnitude unsigned so that the smallest value fits.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return "illegal bytes in length";
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) return "malformed integer";
    v = v * 10 + d;
  }
  *n = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return nullptr;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kStatus:
      return "status";
    case Kind::kError:
      return "error";
    case Kind::kInteger:
      return "integer";
    case Kind::kBulk:
      return "bulk";
    case Kind::kArray:
      return "array";
    case Kind::kNil:
      return "nil";
  }
  return "unknown";
}

Status ProtocolError(std::string_view fault) {
  std::string text(kPrefix);
  text.append(fault);
  text.append(" (possible server error or unsupported concurrent read by application)");
  return Status::Error(std::move(text));
}

Reader::Reader() : buf_(new char[kInitialCap]), cap_(kInitialCap) {}

void Reader::Feed(std::string_view bytes) {
  std::span<char> space = Space(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

std::span<char> Reader::Space(std::size_t min) {
  if (cap_ - end_ < min) {
    // Bytes before pos_ are parsed; drop them first, then grow if need be.
    std::size_t live = end_ - pos_;
    if (cap_ - live >= min && pos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, live);
    } else {
      std::size_t cap = std::max(cap_ * 2, live + min);
      std::unique_ptr<char[]> bigger(new char[cap]);
      std::memcpy(bigger.get(), buf_.get() + pos_, live);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    scanFrom_ -= std::min(scanFrom_, pos_);
    pos_ = 0;
    end_ = live;
  }
  return {buf_.get() + end_, cap_ - end_};
}

void Reader::Commit(std::size_t n) { end_ += n; }

Reader::Progress Reader::Fail(std::string_view fault) {
  fault_ = ProtocolError(fault);
  return Progress::kFault;
}

Reader::Progress Reader::ReadLine(std::string_view* line) {
  std::size_t from = std::max(scanFrom_, pos_);
  const char* base = buf_.get();
  const void* nl = from < end_ ? std::memchr(base + from, '\n', end_ - from) : nullptr;
  if (nl == nullptr) {
    scanFrom_ = end_;
    return Progress::kMore;
  }
  std::size_t p = static_cast<const char*>(nl) - base;
  if (p == pos_ || base[p - 1] != '\r') return Fail("bad response line terminator");
  *line = std::string_view(base + pos_, p - 1 - pos_);
  pos_ = p + 1;
  scanFrom_ = pos_;
  return Progress::kReply;
}

// Where the next complete element goes.
Reply* Reader::Place() {
  if (stack_.empty()) return root_;
  Frame& top = stack_.back();
  if (top.array == nullptr) return &scratch_;
  return &top.array->elements.emplace_back();
}

// Counts one finished element; true when that finished the whole reply.
bool Reader::ElementDone() {
  while (!stack_.empty()) {
    if (--stack_.back().remaining > 0) return false;
    stack_.pop_back();
  }
  return true;
}

Reader::Progress Reader::Next(Reply& out, ReadMode mode) {
  if (!fault_.Ok()) return Progress::kFault;
  if (!inReply_) {
    if (pos_ == end_) {
      pos_ = end_ = scanFrom_ = 0;
      return Progress::kMore;
    }
    out.kind = Kind::kNil;
    out.str.clear();
    out.integer = 0;
    out.elements.clear();
    out.head = 0;
    root_ = &out;
    mode_ = mode;
    stack_.clear();
    inReply_ = true;
  }
  for (;;) {
    const std::size_t itemStart = pos_;
    std::string_view line;
    if (Progress p = ReadLine(&line); p != Progress::kReply) return p;
    if (line.empty()) return Fail("short response line");
    const char type = line[0];
    const std::string_view rest = line.substr(1);
    const char* fault = nullptr;
    std::int64_t n = 0;
    switch (type) {
      case '+':
      case '-': {
        Reply* r = Place();
        r->kind = type == '+' ? Kind::kStatus : Kind::kError;
        if (r != &scratch_) r->str.assign(rest);
        break;
      }
      case ':': {
        if ((fault = ParseInt(rest, &n))) return Fail(fault);
        Reply* r = Place();
        r->kind = Kind::kInteger;
        r->integer = n;
        // Shape mode keeps the top-level array's first element if it is an
        // integer: nothing more than this test for the elements it skips.
        if (r == &scratch_ && stack_.size() == 1 && stack_[0].remaining == root_->integer)
          root_->head = n;
        break;
      }
      case '$': {
        if ((fault = ParseLen(rest, &n))) return Fail(fault);
        if (n < 0) {
          Place()->kind = Kind::kNil;
          break;
        }
        const std::size_t avail = end_ - pos_;
        const auto len = static_cast<std::uint64_t>(n);
        if (len > avail || avail - len < 2) {
          // Wait for the whole string; its header is read again then.
          pos_ = itemStart;
          scanFrom_ = itemStart;
          return Progress::kMore;
        }
        const char* data = buf_.get() + pos_;
        if (data[len] != '\r' || data[len + 1] != '\n') return Fail("bad bulk string format");
        Reply* r = Place();
        r->kind = Kind::kBulk;
        if (r != &scratch_) r->str.assign(data, len);
        pos_ += len + 2;
        scanFrom_ = pos_;
        break;
      }
      case '*': {
        if ((fault = ParseLen(rest, &n))) return Fail(fault);
        const bool keep = mode_ == ReadMode::kFull || stack_.empty();
        if (keep && stack_.size() >= kMaxDepth) return Fail("arrays nested too deep");
        Reply* r = Place();
        if (n < 0) {
          r->kind = Kind::kNil;
          break;
        }
        r->kind = Kind::kArray;
        r->integer = n;
        if (n == 0) break;
        // Elements go into r only in full mode; in shape mode the top-level
        // array keeps its count and nothing more.
        Reply* holder = mode_ == ReadMode::kFull ? r : nullptr;
        if (holder) holder->elements.reserve(static_cast<std::size_t>(std::min(n, kMaxReserve)));
        stack_.push_back(Frame{holder, n});
        continue;  // the array is finished by its last element
      }
      default:
        return Fail("unexpected response line");
    }
    if (ElementDone()) {
      inReply_ = false;
      return Progress::kReply;
    }
  }
}

namespace {

// The error of a conversion that did not find its kind: the null reply, an
// error reply (its text), or a type mismatch naming the wanted form.
Status ConversionError(const Reply& reply, std::string_view wanted) {
  switch (reply.kind) {
    case Kind::kNil:
      return Status::Error(std::string(kPrefix) + "nil returned");
    case Kind::kError:
      return Status::Error(reply.str);
    default:
      return Status::Error(std::string(kPrefix) + "cannot convert " +
                         std::string(KindName(reply.kind)) + " reply to " + std::string(wanted));
  }
}

}  // namespace

TextResult ToText(const Reply& reply, const Status& err) {
  if (!err.Ok()) return {{}, err};
  if (reply.kind == Kind::kStatus || reply.kind == Kind::kBulk) return {reply.str, {}};
  return {{}, ConversionError(reply, "text")};
}

ListResult ToList(const Reply& reply, const Status& err) {
  if (!err.Ok()) return {{}, err};
  if (reply.kind == Kind::kArray) return {reply.elements, {}};
  return {{}, ConversionError(reply, "list")};
}

}  // namespace resp
