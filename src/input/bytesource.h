// bytesource.h: the bytes of an input file, unpacked when it is compressed.
//
// A file is read as gzip (one member or several, concatenated), as zstd (one
// frame or several), or as it is, chosen by its first bytes and never by its
// name. bzip2 and xz files are refused at once. Whoever reads a ByteSource
// sees the unpacked bytes only and never learns where they came from.
//
//   auto [src, err] = OpenByteSource(path);
//   if (!err.Ok()) return err;               // "open PATH: ...", or a refusal
//   xmltok::Tokenizer tok(src.get());         // reads unpacked blocks
//
// Gzip is inflated with libisal's igzip and zstd with libzstd, each on a
// thread of its own that fills blocks ahead of the reader, so unpacking and
// whatever reads the bytes use two cores. A damaged or cut stream is a read
// failure whose reason names the fault ("gzip stream ends early", "zstd data
// is damaged (...)"), reported after every byte unpacked before it. A plain
// file is read on the caller's thread.
//
// One ByteSource is read by one thread; its own unpacking thread, if any,
// ends when it is destroyed, also when the input was not read to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"
#include "xml/xmltok.h"

namespace searchbench {

enum class InputFormat : std::uint8_t { kPlain, kGzip, kZstd };

// Sizes of the blocks a ByteSource moves; small ones let tests reach every
// boundary with small inputs.
struct ByteSourceBlocks {
  std::size_t in = std::size_t{1} << 18;   // compressed bytes read at a time
  std::size_t out = std::size_t{1} << 20;  // unpacked bytes handed over at a time
  std::size_t ahead = 4;                   // unpacked blocks held ready at most
};

class ByteSource : public xmltok::Source {
 public:
  virtual InputFormat Format() const = 0;
  // The size of a plain regular file, else 0: only a hint for the reader.
  virtual std::uint64_t SizeHint() const = 0;
  // Reads the rest of the input and drops it; returns the reason of the
  // first read failure, or "" when the input ends soundly. Lets a reader
  // that met bytes it cannot use tell a damaged stream from a sound one.
  std::string ReadToEnd();
};

// Opens path. Errors: "open PATH: <reason>", "read PATH: <reason>" when its
// first bytes cannot be read, and "PATH: bzip2 files are not read; unpack it
// or recompress with gzip or zstd" (xz likewise).
Result<std::unique_ptr<ByteSource>> OpenByteSource(const std::string& path,
                                                   const ByteSourceBlocks& blocks = {});

// The same over raw bytes read from *raw; name stands for the path in the
// refusal texts.
Result<std::unique_ptr<ByteSource>> NewByteSource(std::unique_ptr<xmltok::Source> raw,
                                                  const std::string& name,
                                                  const ByteSourceBlocks& blocks = {});

}  // namespace searchbench
