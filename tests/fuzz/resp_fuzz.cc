// The Redis-protocol reply reader: bytes fed in pieces of any size (through
// Feed or Space and Commit) must give the same replies and the same fault as
// the bytes fed whole; reading for the shape only must agree with reading in
// full; every reply converts to text or to a list as its kind says.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "jsoncheck.h"
#include "resp/resp.h"

namespace {

using fuzzcheck::Fail;
using resp::Kind;
using resp::Reader;
using resp::Reply;

// A reply written out whole, for comparing; in shape mode arrays show only
// their count.
void Describe(const Reply& r, bool shape, std::string* out) {
  *out += std::string(resp::KindName(r.kind)) + ":";
  switch (r.kind) {
    case Kind::kStatus:
    case Kind::kError:
    case Kind::kBulk:
      *out += std::to_string(r.str.size()) + ":" + r.str;
      break;
    case Kind::kInteger:
      *out += std::to_string(r.integer);
      break;
    case Kind::kArray:
      *out += std::to_string(r.integer) + "[";
      if (!shape) {
        for (const Reply& e : r.elements) Describe(e, false, out);
      }
      *out += "]";
      break;
    case Kind::kNil:
      break;
  }
  *out += ";";
}

void CheckConversions(const Reply& r, bool shape) {
  const resp::TextResult text = resp::ToText(r, resp::Status());
  const bool textual = r.kind == Kind::kStatus || r.kind == Kind::kBulk;
  if (text.err.Ok() != textual) Fail("ToText succeeds for the wrong kind");
  if (textual && text.text != r.str) Fail("ToText gives other text");
  const resp::ListResult list = resp::ToList(r, resp::Status());
  if (list.err.Ok() != (r.kind == Kind::kArray)) Fail("ToList succeeds for the wrong kind");
  // A failed conversion says why by one rule for both: an error reply gives
  // its own text, nil "nil returned", any other kind a mismatch.
  for (const resp::Status* e : {&text.err, &list.err}) {
    if (e->Ok()) continue;
    const std::string& why = e->Text();
    const bool right = r.kind == Kind::kError ? why == r.str
                       : r.kind == Kind::kNil
                           ? why == std::string(resp::kPrefix) + "nil returned"
                           : why.starts_with(std::string(resp::kPrefix) + "cannot convert ");
    if (!right) Fail("a failed conversion gives another error", why);
  }
  if (r.kind == Kind::kArray && !shape &&
      list.elements.size() != static_cast<std::size_t>(r.integer)) {
    Fail("array count and elements differ");
  }
  const resp::Status passed = resp::Status::Error("request failed");
  if (resp::ToText(r, passed).err.Text() != "request failed" ||
      resp::ToList(r, passed).err.Text() != "request failed") {
    Fail("a request error does not pass through");
  }
  if (r.kind == Kind::kArray && !shape) {
    for (const Reply& e : r.elements) CheckConversions(e, false);
  }
}

struct Outcome {
  std::vector<std::string> replies;
  std::string fault;
  std::size_t buffered = 0;
};

// Feeds input in pieces whose sizes come from seed (0: whole), taking every
// reply after each piece, up to the first fault.
Outcome Read(std::string_view input, unsigned seed, resp::ReadMode mode) {
  Reader reader;
  Reply reply;
  Outcome out;
  const bool shape = mode == resp::ReadMode::kShape;
  std::size_t at = 0;
  unsigned state = seed;
  while (at < input.size()) {
    std::size_t step = input.size() - at;
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      step = std::min<std::size_t>(step, 1 + (state >> 16) % 17);
    }
    if (state & 0x100) {
      std::span<char> space = reader.Space(step);
      if (space.size() < step) Fail("Space gives less room than asked");
      std::memcpy(space.data(), input.data() + at, step);
      reader.Commit(step);
    } else {
      reader.Feed(input.substr(at, step));
    }
    at += step;
    for (;;) {
      const Reader::Progress p = reader.Next(reply, mode);
      if (p == Reader::Progress::kMore) break;
      if (p == Reader::Progress::kFault) {
        out.fault = reader.Fault().Text();
        if (reader.Next(reply, mode) != Reader::Progress::kFault) Fail("fault not final");
        return out;
      }
      CheckConversions(reply, shape);
      std::string d;
      Describe(reply, shape, &d);
      out.replies.push_back(std::move(d));
    }
  }
  out.buffered = reader.Buffered();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0] | 1u;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = Read(input, 0, resp::ReadMode::kFull);
  const Outcome pieces = Read(input, seed, resp::ReadMode::kFull);
  if (whole.replies != pieces.replies) Fail("replies differ with the pieces fed", input);
  if (whole.fault != pieces.fault) Fail("faults differ with the pieces fed", input);
  if (whole.buffered != pieces.buffered) Fail("buffered bytes differ with the pieces fed", input);
  if (!whole.fault.empty() && !whole.fault.starts_with(resp::kPrefix)) {
    Fail("fault without the client prefix", whole.fault);
  }

  // Shape mode keeps no elements and so sets no depth limit below the top;
  // up to such a fault, it must see the same replies.
  const Outcome shape = Read(input, seed, resp::ReadMode::kShape);
  const bool tooDeep = whole.fault.find("nested too deep") != std::string::npos;
  std::vector<std::string> wholeShapes;
  {
    Reader reader;
    Reply reply;
    reader.Feed(input);
    while (reader.Next(reply) == Reader::Progress::kReply) {
      std::string d;
      Describe(reply, true, &d);
      wholeShapes.push_back(std::move(d));
    }
  }
  if (tooDeep) {
    if (shape.replies.size() < wholeShapes.size() ||
        !std::equal(wholeShapes.begin(), wholeShapes.end(), shape.replies.begin())) {
      Fail("shape mode reads other replies", input);
    }
  } else if (shape.replies != wholeShapes || shape.fault != whole.fault ||
             shape.buffered != whole.buffered) {
    Fail("shape mode reads other replies", input);
  }
  return 0;
}
