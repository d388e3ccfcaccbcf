// The server's request parser: the same bytes must give the same requests
// and the same error however they arrive (whole, or in pieces of any size),
// a request is never empty, and every request it hands out, written again as
// an array of bulk strings, reads back the same.
#include <algorithm>
#include <string>
#include <vector>

#include "jsoncheck.h"
#include "wire.h"

namespace {

using fuzzcheck::Fail;
using searchserver::RequestParser;

struct Outcome {
  std::vector<std::vector<std::string>> requests;
  std::string error;
  std::size_t buffered = 0;
};

// Feeds input in pieces whose sizes come from seed (0: whole), taking every
// request after each piece, up to the first error.
Outcome Parse(std::string_view input, unsigned seed) {
  RequestParser p;
  Outcome out;
  std::vector<std::string> args;
  std::size_t at = 0;
  unsigned state = seed;
  while (at < input.size()) {
    std::size_t step = input.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      step = 1 + (state >> 16) % 13;
    }
    p.Feed(input.substr(at, step));
    at += std::min(step, input.size() - at);
    for (;;) {
      const RequestParser::Status s = p.Next(&args);
      if (s == RequestParser::Status::kNeedMore) break;
      if (s == RequestParser::Status::kError) {
        out.error = p.Error();
        if (out.error.empty()) Fail("error without a text");
        if (p.Next(&args) != RequestParser::Status::kError) Fail("error state not final");
        return out;
      }
      if (args.empty()) Fail("empty request handed out");
      out.requests.push_back(args);
    }
  }
  out.buffered = p.Buffered();
  return out;
}

std::string Encode(const std::vector<std::string>& args) {
  std::string out;
  searchserver::AppendArrayHeader(out, static_cast<std::int64_t>(args.size()));
  for (const std::string& a : args) searchserver::AppendBulk(out, a);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0] | 1u;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = Parse(input, 0);
  const Outcome pieces = Parse(input, seed);
  if (whole.requests != pieces.requests) Fail("requests differ with the pieces fed", input);
  if (whole.error != pieces.error) Fail("errors differ with the pieces fed", input);
  if (whole.buffered != pieces.buffered) Fail("buffered bytes differ with the pieces fed", input);

  std::string again;
  for (const auto& r : whole.requests) again += Encode(r);
  const Outcome reread = Parse(again, seed);
  if (reread.requests != whole.requests || !reread.error.empty() || reread.buffered != 0) {
    Fail("requests written again do not read back", again);
  }
  return 0;
}
