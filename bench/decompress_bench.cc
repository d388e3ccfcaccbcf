// decompress_bench: how fast each inflater Debian offers unpacks a gzip dump,
// and libzstd a zstd one, to pick the ones the loader uses.
//
//   wikigen --size 256M -o /tmp/abstracts.xml
//   gzip -k /tmp/abstracts.xml; zstd -k /tmp/abstracts.xml
//   decompress_bench /tmp/abstracts.xml.gz /tmp/abstracts.xml.zst [rounds]
//
// Each candidate unpacks the whole file from memory into a 1 MiB block that
// is overwritten again and again, as the loader's reading thread does; the
// best of `rounds` (default 5) CPU times is printed as MB/s of unpacked
// bytes:
//   - zlib inflate (streaming),
//   - libisal's igzip isal_inflate (streaming),
//   - libdeflate (whole buffers only: the unpacked file must fit in memory,
//     so it is shown for comparison and cannot serve a multi-gigabyte dump),
//   - libzstd ZSTD_decompressStream (streaming).

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

double CpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::perror(path);
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "decompress_bench: %s\n", what);
  std::exit(2);
}

std::uint64_t Zlib(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) Die("zlib init");
  std::vector<unsigned char> out(kBlock);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::uint64_t total = 0;
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    total += out.size() - z.avail_out;
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      inflateReset(&z);  // the next member
    } else if (rc != Z_OK) {
      Die("zlib inflate");
    }
  }
  inflateEnd(&z);
  return total;
}

std::uint64_t Isal(const std::string& in) {
  inflate_state s;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_GZIP;
  std::vector<unsigned char> out(kBlock);
  s.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<std::uint32_t>(in.size());
  std::uint64_t total = 0;
  for (;;) {
    s.next_out = out.data();
    s.avail_out = static_cast<std::uint32_t>(out.size());
    if (isal_inflate(&s) != ISAL_DECOMP_OK) Die("isal_inflate");
    total += out.size() - s.avail_out;
    if (s.block_state == ISAL_BLOCK_FINISH) {
      if (s.avail_in == 0) break;
      std::uint8_t* next = s.next_in;
      std::uint32_t avail = s.avail_in;
      isal_inflate_reset(&s);
      s.crc_flag = ISAL_GZIP;
      s.next_in = next;
      s.avail_in = avail;
    }
  }
  return total;
}

std::uint64_t Deflate(const std::string& in, std::vector<char>* whole) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::size_t got = 0;
  if (libdeflate_gzip_decompress(d, in.data(), in.size(), whole->data(), whole->size(), &got) !=
      LIBDEFLATE_SUCCESS) {
    Die("libdeflate (one member only)");
  }
  libdeflate_free_decompressor(d);
  return got;
}

std::uint64_t Zstd(const std::string& in) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::vector<char> out(kBlock);
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  std::uint64_t total = 0;
  while (ib.pos < ib.size) {
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(d, &ob, &ib);
    if (ZSTD_isError(rc)) Die(ZSTD_getErrorName(rc));
    total += ob.pos;
  }
  // Flush what the last frame still holds.
  for (;;) {
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(d, &ob, &ib);
    if (ZSTD_isError(rc)) Die(ZSTD_getErrorName(rc));
    total += ob.pos;
    if (ob.pos == 0) break;
  }
  ZSTD_freeDCtx(d);
  return total;
}

void Row(const char* name, int rounds, const std::function<std::uint64_t()>& run) {
  double best = 1e9;
  std::uint64_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const double start = CpuSeconds();
    bytes = run();
    best = std::min(best, CpuSeconds() - start);
  }
  std::printf("%-26s %8.1f MB/s  (%.3f s CPU for %.1f MB)\n", name,
              static_cast<double>(bytes) / 1e6 / best, best, static_cast<double>(bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: decompress_bench FILE.gz FILE.zst [rounds]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string gz = ReadFile(argv[1]);
  const std::string zst = ReadFile(argv[2]);
  std::printf("unpacked MB/s, CPU time, best of %d\n", rounds);
  Row("zlib inflate", rounds, [&] { return Zlib(gz); });
  Row("isal igzip inflate", rounds, [&] { return Isal(gz); });
  // The gzip trailer holds the unpacked size modulo 4 GiB.
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) {
    size |= static_cast<std::uint32_t>(static_cast<unsigned char>(gz[gz.size() - 4 + i]))
            << (8 * i);
  }
  std::vector<char> whole(size);
  Row("libdeflate (whole buffer)", rounds, [&] { return Deflate(gz, &whole); });
  Row("zstd stream", rounds, [&] { return Zstd(zst); });
  return 0;
}
