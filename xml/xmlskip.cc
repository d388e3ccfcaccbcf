// xmlskip.cc: Tokenizer::SkipContent's scan, a window of 64 bytes at a time.
//
// Each window is classified once into bit masks ('<', '>', name bytes,
// text bytes, quotes); the tokens inside it are then read off the
// masks with a few shifts and bit scans instead of a vector scan apiece. A
// token the window cannot hold whole starts the next window.

#include <cstdint>
#include <string_view>

#include "xmlchars.h"
#include "xmltok.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace xmltok {
namespace {

// Bit i describes the window's byte i.
struct Window {
  std::uint64_t lt = 0;    // '<'
  std::uint64_t gt = 0;    // '>'
  std::uint64_t name = 0;  // ASCII name bytes other than ':' (AsciiNameBytes)
  // The bytes FindSpecial passes (not control, non-ASCII, '&', '<' or '>')
  // and LF: text of them needs neither a check nor decoding.
  std::uint64_t text = 0;
  std::uint64_t quote = 0;  // '"' and '\''
};

#if defined(__SSE2__)
[[gnu::always_inline]] inline void Classify16(const char* p, unsigned at, Window* w) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
  auto bits = [&](__m128i m) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << at;
  };
  const __m128i lt = _mm_cmpeq_epi8(v, _mm_set1_epi8('<'));
  const __m128i gt = _mm_cmpeq_epi8(v, _mm_set1_epi8('>'));
  // Signed: "below 0x20" takes in the non-ASCII bytes too.
  __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  special = _mm_or_si128(special, _mm_or_si128(lt, gt));
  w->lt |= bits(lt);
  w->gt |= bits(gt);
  w->name |= bits(AsciiNameBytes(v));
  // Inverted once the window is whole.
  w->text |= bits(_mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), special));
  w->quote |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))));
}

[[gnu::always_inline]] inline Window ClassifySse2(const char* p) {
  Window w;
  for (unsigned at = 0; at < 64; at += 16) Classify16(p, at, &w);
  w.text = ~w.text;
  return w;
}
#endif

#if defined(__x86_64__)
#define XMLSKIP_AVX2 __attribute__((target("avx2"), always_inline)) inline

XMLSKIP_AVX2 std::uint64_t Bits32(__m256i m, unsigned at) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(m))) << at;
}

// c in [lo, lo + len) as one signed compare after shifting lo to -128.
XMLSKIP_AVX2 __m256i InRange32(__m256i c, char lo, char len) {
  return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(-128 + len)),
                           _mm256_add_epi8(c, _mm256_set1_epi8(static_cast<char>(0x80 - lo))));
}

XMLSKIP_AVX2 void Classify32(const char* p, unsigned at, Window* w) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
  const __m256i lower = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
  __m256i name = _mm256_or_si256(InRange32(lower, 'a', 26), InRange32(v, '0', 10));
  name = _mm256_or_si256(name, _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('_')),
                                               _mm256_cmpeq_epi8(v, _mm256_set1_epi8('-'))));
  name = _mm256_or_si256(name, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('.')));
  const __m256i lt = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('<'));
  const __m256i gt = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('>'));
  // Signed: "below 0x20" takes in the non-ASCII bytes too.
  __m256i special = _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v),
                                    _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')));
  special = _mm256_or_si256(special, _mm256_or_si256(lt, gt));
  w->lt |= Bits32(lt, at);
  w->gt |= Bits32(gt, at);
  w->name |= Bits32(name, at);
  // Inverted once the window is whole.
  w->text |= Bits32(_mm256_andnot_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')), special), at);
  w->quote |= Bits32(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                     _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\''))),
                     at);
}

XMLSKIP_AVX2 Window ClassifyAvx2(const char* p) {
  Window w;
  Classify32(p, 0, &w);
  Classify32(p, 32, &w);
  w.text = ~w.text;
  return w;
}
#endif

inline bool NameStart(char c) { return kNameByte[static_cast<unsigned char>(c) & 0x7F] == 2; }

// The n low bits.
inline std::uint64_t Low(unsigned n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// Reads on from p while the content is of the kind SkipContent passes over
// and 64 bytes are left to classify; returns where it stopped.
//
// What it takes, each checked on the masks exactly as Next's short way
// checks it, so that all it passes would have been read without an error:
//   - text of plain bytes and LF up to a '<';
//   - an end tag: '</', an ASCII name (no ':', a name-start byte first), '>';
//   - a start tag '<' name '>', or '<' name ' ' attr '=' quote value quote
//     '>' with a value of plain bytes and LF, without quotes.
template <class Classify>
[[gnu::always_inline]] inline const char* SkipWindows(const char* p, const char* e,
                                                      std::uint64_t* depth, std::uint64_t* ended,
                                                      const NameSet& stop, Classify classify) {
  const char* w = nullptr;  // the classified window, none yet
  Window m;
  for (;;) {
    if (w == nullptr || p - w == 64) {
      if (e - p < 64) return p;
      w = p;
      m = classify(p);
    }
    const auto o = static_cast<unsigned>(p - w);  // below 64
    if (*p != '<') {
      const std::uint64_t notText = ~(m.text >> o) & Low(64 - o);
      if (notText == 0) {  // text to the window's end: on with the next window
        p = w + 64;
        w = nullptr;
        continue;
      }
      const auto len = static_cast<unsigned>(__builtin_ctzll(notText));
      if ((m.lt >> (o + len) & 1) == 0) return p;  // text that needs a closer look
      p += len;
      continue;
    }
    const std::uint64_t gts = m.gt >> o;
    if (gts == 0) {  // the tag goes on past the window
      if (o == 0) return p;
      w = nullptr;
      continue;
    }
    // The tag is [p, p + g]; every offset below is at most g, so o + g < 64.
    const auto g = static_cast<unsigned>(__builtin_ctzll(gts));
    if (p[1] == '/') {
      if (g < 3) return p;
      const unsigned n = g - 2;
      if ((~(m.name >> (o + 2)) & Low(n)) != 0 || !NameStart(p[2]) || *depth <= 1 ||
          stop.Has(std::string_view(p + 2, n))) {
        return p;
      }
      --*depth;
      ++*ended;
      p += g + 1;
      continue;
    }
    if (p[1] == '!' || p[1] == '?') return p;
    const auto n = static_cast<unsigned>(__builtin_ctzll(~(m.name >> (o + 1))));
    if (n == 0 || n >= g || !NameStart(p[1]) || stop.Has(std::string_view(p + 1, n))) return p;
    if (n + 1 != g) {  // one attribute, or something Next reads
      const unsigned a = n + 2;
      if (p[n + 1] != ' ' || a >= g) return p;
      const auto an = static_cast<unsigned>(__builtin_ctzll(~(m.name >> (o + a))));
      const unsigned vs = a + an + 2;  // the value's first byte
      if (an == 0 || vs >= g || p[a + an] != '=' || !NameStart(p[a])) return p;
      const char q = p[a + an + 1];
      if (q != '"' && q != '\'') return p;
      const std::uint64_t quotes = m.quote >> (o + vs);
      if (quotes == 0) return p;
      const auto vn = static_cast<unsigned>(__builtin_ctzll(quotes));
      if (vs + vn + 1 != g || p[vs + vn] != q || (~(m.text >> (o + vs)) & Low(vn)) != 0) return p;
    }
    ++*depth;
    p += g + 1;
  }
}

#if defined(__SSE2__)
const char* SkipSse2(const char* p, const char* e, std::uint64_t* depth, std::uint64_t* ended,
                     const NameSet& stop) {
  return SkipWindows(p, e, depth, ended, stop, ClassifySse2);
}
#endif

#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* SkipAvx2(const char* p, const char* e,
                                                     std::uint64_t* depth, std::uint64_t* ended,
                                                     const NameSet& stop) {
  return SkipWindows(p, e, depth, ended, stop, ClassifyAvx2);
}
#endif

}  // namespace

const char* SkipPlainContent(const char* p, const char* e, std::uint64_t* depth,
                             std::uint64_t* ended, const NameSet& stop) {
#if defined(__x86_64__)
  if (HaveAvx2()) return SkipAvx2(p, e, depth, ended, stop);
#endif
#if defined(__SSE2__)
  return SkipSse2(p, e, depth, ended, stop);
#else
  (void)e, (void)depth, (void)ended, (void)stop;
  return p;
#endif
}

}  // namespace xmltok
