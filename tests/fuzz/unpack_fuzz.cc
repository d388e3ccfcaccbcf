// The byte source under the loader, over compressed input, and the
// tokenizer's bounded buffers. The first input byte chooses the mode and the
// block sizes; the rest is the data.
//
// Modes 0 and 1 take the data as a file: whatever it holds, reading must end
// (with the unpacked bytes, or a failure naming a gzip or zstd fault), and
// the file cut at every input block boundary must give a prefix of what the
// whole gives, failing unless the cut falls at the end of a member or frame.
//
// Modes 2 and 3 take the data as text, pack it as gzip (2, two members) or
// zstd (3, two frames), and check that it unpacks to the same bytes whole and
// in small reads, and that every cut at an input block boundary gives a
// prefix and a failure ("... stream ends early") unless it falls between two
// members or frames.
//
// Every mode then tokenizes the unpacked bytes with a small block and a small
// markup limit: the tokens (long text joined from its pieces) must be those
// of a run with one large buffer, up to the point where the small run refuses
// markup longer than its limit, if it does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture/compress.h"
#include "input/bytesource.h"
#include "xml/xmltok.h"

using namespace searchbench;  // the program's library

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "unpack_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

using fixture::Gzip;
using fixture::OwnedSource;
using fixture::Zstd;

struct Unpacked {
  bool refused = false;  // bzip2 or xz
  InputFormat format = InputFormat::kPlain;
  std::string bytes;
  std::string error;  // empty: a sound end
};

Unpacked Unpack(std::string file, const ByteSourceBlocks& blocks, std::size_t step) {
  Unpacked out;
  auto [src, err] = NewByteSource(std::make_unique<OwnedSource>(std::move(file)), "f", blocks);
  if (!err.Ok()) {
    out.refused = true;
    return out;
  }
  out.format = src->Format();
  std::vector<char> buf(step);
  for (;;) {
    const std::int64_t n = src->Read(buf.data(), buf.size(), &out.error);
    if (n < 0) {
      if (out.error.empty()) Fail("a failure without a reason");
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf.data(), static_cast<std::size_t>(n));
    if (out.bytes.size() > (std::size_t{64} << 20)) break;  // a bomb: enough seen
  }
  // Every failure names its format's fault.
  if (!out.error.empty() && !out.error.starts_with("gzip ") && !out.error.starts_with("zstd ")) {
    Fail("unknown failure", out.error);
  }
  return out;
}

// Cuts file at every multiple of the input block and checks each cut against
// the whole. soundCuts: offsets where a cut input ends soundly (ends of
// members or frames); when null, any cut may end soundly.
void CheckCuts(const std::string& file, const Unpacked& whole, const ByteSourceBlocks& blocks,
               const std::vector<std::size_t>* soundCuts) {
  for (std::size_t cut = blocks.in; cut < file.size(); cut += blocks.in) {
    const Unpacked part = Unpack(file.substr(0, cut), blocks, 7);
    if (part.refused) continue;  // too short to tell the format, or a refused one
    if (part.format != whole.format) continue;
    // Of a damaged stream, only the failure counts (see above).
    if (whole.error.empty() && !whole.bytes.starts_with(part.bytes)) {
      Fail("a cut input unpacks to other bytes");
    }
    if (!whole.error.empty() && part.error.empty() && soundCuts == nullptr &&
        !whole.bytes.starts_with(part.bytes)) {
      Fail("a sound cut of a damaged input unpacks to other bytes");
    }
    if (soundCuts == nullptr) continue;
    const bool sound = std::find(soundCuts->begin(), soundCuts->end(), cut) != soundCuts->end();
    if (sound != part.error.empty()) {
      Fail("a cut input ends otherwise than expected", part.error + " at " + std::to_string(cut));
    }
    if (!sound && !part.error.ends_with("stream ends early"))
      Fail("a cut is not an early end", part.error);
  }
}

struct Tok {
  xmltok::TokenKind kind;
  std::string name, text;
  bool operator==(const Tok&) const = default;
};

struct Tokens {
  std::vector<Tok> tokens;
  xmltok::Error err;
  bool failed = false;
};

Tokens Tokenize(std::string_view bytes, std::size_t block, std::size_t maxMarkup) {
  xmltok::StringSource src(bytes);
  xmltok::Tokenizer tok(&src, block, maxMarkup);
  Tokens out;
  xmltok::Token t;
  bool continuing = false;
  while (tok.Next(&t)) {
    if (continuing) {
      out.tokens.back().text += t.text;
    } else {
      out.tokens.push_back(Tok{t.kind, std::string(t.name), std::string(t.text)});
    }
    continuing = t.kind == xmltok::TokenKind::kText && t.more;
    if (out.tokens.size() > 1'000'000) Fail("tokens without end");
  }
  out.failed = tok.Failed();
  if (out.failed) out.err = tok.Err();
  return out;
}

void CheckBoundedTokens(std::string_view bytes, std::size_t block, std::size_t maxMarkup) {
  const Tokens big = Tokenize(bytes, std::max<std::size_t>(bytes.size(), 1) * 2, SIZE_MAX / 4);
  const Tokens small = Tokenize(bytes, block, maxMarkup);
  const std::string limit =
      "markup longer than " + std::to_string(maxMarkup) + " bytes does not end";
  if (small.failed && small.err.message == limit) {
    // Everything before the long markup is the same, but for a text that it
    // cut short.
    if (small.tokens.size() > big.tokens.size()) Fail("more tokens before the markup limit");
    for (std::size_t i = 0; i < small.tokens.size(); ++i) {
      const Tok& a = small.tokens[i];
      const Tok& b = big.tokens[i];
      if (a == b) continue;
      if (i + 1 == small.tokens.size() && a.kind == b.kind && b.text.starts_with(a.text)) continue;
      Fail("tokens differ before the markup limit");
    }
    return;
  }
  // A fault inside a long text comes after the pieces of it before the fault.
  std::vector<Tok> seen = small.tokens;
  if (small.failed && seen.size() == big.tokens.size() + 1 &&
      seen.back().kind == xmltok::TokenKind::kText) {
    seen.pop_back();
  }
  if (seen != big.tokens) Fail("tokens differ with a small block and markup limit");
  // Both fail, or neither. Which fault of a long text is found first may
  // differ: its pieces check their references before the rest of it is
  // read, while a whole text checks its characters before its references.
  if (small.failed != big.failed) {
    Fail("the end differs with a small block and markup limit",
         small.err.message + " / " + big.err.message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned settings = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Blocks from one byte up, each cut a new source with its own thread: few
  // enough cuts that a run stays quick.
  const ByteSourceBlocks blocks{1 + ((settings >> 2) % 16) * 29, 1 + ((settings >> 4) % 9) * 97,
                                1 + settings % 3};
  const unsigned mode = settings & 3;

  std::string unpacked;
  if (mode <= 1) {
    const Unpacked whole = Unpack(input, blocks, 1 + settings % 13);
    if (whole.refused) return 0;
    if (whole.format == InputFormat::kPlain && whole.bytes != input) Fail("plain bytes changed");
    // The same bytes whatever the block sizes. A damaged stream fails
    // either way, but what it gave before may differ: libisal may have
    // written part of a block before finding its fault, and a failed load
    // uses none of it.
    const Unpacked other = Unpack(input, ByteSourceBlocks{}, 4096);
    const bool bomb = std::max(other.bytes.size(), whole.bytes.size()) >= (std::size_t{64} << 20);
    if (!bomb && (other.error.empty() != whole.error.empty() ||
                  (whole.error.empty() && other.bytes != whole.bytes))) {
      Fail("unpacking differs with the block sizes", whole.error + " / " + other.error);
    }
    if (whole.format != InputFormat::kPlain) CheckCuts(input, whole, blocks, nullptr);
    unpacked = whole.bytes;
  } else {
    const std::size_t half = input.size() / 2;
    const std::string first = mode == 2 ? Gzip(input.substr(0, half)) : Zstd(input.substr(0, half));
    const std::string file =
        first + (mode == 2 ? Gzip(input.substr(half)) : Zstd(input.substr(half)));
    const Unpacked whole = Unpack(file, blocks, 1 + settings % 13);
    if (whole.refused || !whole.error.empty() || whole.bytes != input) {
      Fail("packed text does not unpack to itself", whole.error);
    }
    const std::vector<std::size_t> sound = {first.size()};
    CheckCuts(file, whole, blocks, &sound);
    unpacked = input;
  }
  CheckBoundedTokens(unpacked, 1 + settings % 64, 16 + settings % 200);
  return 0;
}
