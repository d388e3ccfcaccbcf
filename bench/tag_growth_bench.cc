// tag_growth_bench: the tokenizer's time on inputs that were once quadratic,
// as they grow, to show it in proportion to their size:
//   - one start tag with N distinct attributes (the repeat check);
//   - one start tag of S MiB (a long attribute value) read in 64 KiB reads,
//     as from a pipe (a tag cut by the end of the buffer).
//
//   tag_growth_bench [rounds]
//
// Prints the best CPU time of `rounds` (default 3) for each size, and the
// time per input megabyte, which stays about flat when the cost is linear.
// Exits 1 when the largest input costs more than 3 times per megabyte what
// the smallest does.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "xml/xmltok.h"

namespace {

double CpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Hands out at most 64 KiB a read, as a pipe does.
class PipeLikeSource final : public xmltok::Source {
 public:
  explicit PipeLikeSource(std::string_view bytes) : bytes_(bytes) {}
  std::int64_t Read(char* dst, std::size_t n, std::string*) override {
    const std::size_t k = std::min({n, bytes_.size(), std::size_t{65536}});
    std::memcpy(dst, bytes_.data(), k);
    bytes_.remove_prefix(k);
    return static_cast<std::int64_t>(k);
  }

 private:
  std::string_view bytes_;
};

// Tokenizes input and returns the best CPU seconds of rounds.
double Time(const std::string& input, int rounds) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    PipeLikeSource src(input);
    xmltok::Tokenizer tok(&src);
    xmltok::Token t;
    const double start = CpuSeconds();
    int tokens = 0;
    while (tok.Next(&t)) ++tokens;
    best = std::min(best, CpuSeconds() - start);
    if (tok.Failed() || tokens != 2) {
      std::fprintf(stderr, "unexpected: %d tokens, %s\n", tokens, tok.Err().message.c_str());
      std::exit(2);
    }
  }
  return best;
}

// Prints one row; returns the seconds per megabyte.
double Row(const char* what, long size, const std::string& input, int rounds) {
  const double s = Time(input, rounds);
  const double mb = static_cast<double>(input.size()) / 1e6;
  std::printf("%-26s %9ld %9.2f MB %9.4f s %9.4f s/MB\n", what, size, mb, s, s / mb);
  return s / mb;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  bool ok = true;
  std::printf("%-26s %9s %12s %11s %13s\n", "input", "size", "bytes", "CPU", "per MB");
  double first = 0, last = 0;
  for (long n : {10000L, 20000L, 40000L, 80000L, 160000L}) {
    std::string tag = "<a";
    for (long i = 0; i < n; ++i) tag += " attr" + std::to_string(i) + "='v'";
    tag += "/>";
    last = Row("attributes in one tag", n, tag, rounds);
    if (first == 0) first = last;
  }
  ok &= last <= 3 * first;
  first = 0;
  for (long mib : {16L, 24L, 32L, 48L, 63L}) {
    const std::string tag =
        "<a v='" + std::string(static_cast<std::size_t>(mib) << 20, 'x') + "'/>";
    last = Row("MiB tag, 64 KiB reads", mib, tag, rounds);
    if (first == 0) first = last;
  }
  ok &= last <= 3 * first;
  std::printf("%s  time per megabyte flat (largest within 3x the smallest)\n",
              ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
