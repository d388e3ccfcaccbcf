// xmlskip.cc: Tokenizer::SkipContent's scan, a window of 64 bytes at a time.
//
// Each window is classified once into bit masks ('<', '>', special bytes); the
// tokens inside it are then read off the masks with a few shifts and bit
// scans instead of a vector scan apiece, and a tag met before is known by
// one compare of its bytes. A token the window cannot hold whole starts the
// next window.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "xml/xmlchars.h"
#include "xml/xmltok.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace xmltok {
namespace {

// Bit i describes the window's byte i.
struct Window {
  std::uint64_t lt = 0;  // '<'
  std::uint64_t gt = 0;  // '>'
  // Bytes other than those FindSpecial passes (not control, non-ASCII, '&',
  // '<' or '>') and LF: text without them needs neither a check nor
  // decoding.
  std::uint64_t special = 0;
};

#if defined(__SSE2__)
[[gnu::always_inline]] inline void Classify16(const char* p, unsigned at, Window* w) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
  auto bits = [&](__m128i m) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << at;
  };
  w->lt |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  w->gt |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  w->special |= bits(_mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), SpecialBytes(v)));
}

[[gnu::always_inline]] inline Window ClassifySse2(const char* p) {
  Window w;
  for (unsigned at = 0; at < 64; at += 16) Classify16(p, at, &w);
  return w;
}
#endif

#if defined(__x86_64__)
#define XMLSKIP_AVX2 __attribute__((target("avx2"), always_inline)) inline

XMLSKIP_AVX2 std::uint64_t Bits32(__m256i m, unsigned at) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(m))) << at;
}

XMLSKIP_AVX2 void Classify32(const char* p, unsigned at, Window* w) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
  const __m256i lt = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('<'));
  const __m256i gt = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('>'));
  // Signed: "below 0x20" takes in the non-ASCII bytes too.
  __m256i special = _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v),
                                    _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')));
  special = _mm256_or_si256(special, _mm256_or_si256(lt, gt));
  w->lt |= Bits32(lt, at);
  w->gt |= Bits32(gt, at);
  w->special |=
      Bits32(_mm256_andnot_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')), special), at);
}

XMLSKIP_AVX2 Window ClassifyAvx2(const char* p) {
  Window w;
  Classify32(p, 0, &w);
  Classify32(p, 32, &w);
  return w;
}
#endif

// The n low bits.
inline std::uint64_t Low(unsigned n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// Whether the tag [p, p + len) is one the cache holds, byte for byte. 32
// bytes are readable from p.
inline bool Cached(const TagCache::Entry& c, const char* p, unsigned len) {
  if (c.len != len) return false;
#if defined(__SSE2__)
  auto same16 = [&](unsigned at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.bytes + at));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, k)));
  };
  const unsigned same = same16(0) | (len > 16 ? same16(16) << 16 : 0xFFFF0000u);
  return (~same & static_cast<unsigned>(Low(len))) == 0;
#else
  return std::memcmp(p, c.bytes, len) == 0;
#endif
}

// +1 for a start tag, -1 for an end tag, 0 for anything else, of the tag
// [p, p + g] whose first '>' is p[g]: what Next's short way reads, that is
//   - an end tag '</' name '>';
//   - a start tag '<' name '>', or '<' name ' ' attr '=' quote value quote
//     '>' with a value of under 16 plain bytes;
// with ASCII names without ':', of under 16 bytes, and a tag name not in
// stop. 16 bytes are readable past p + g.
inline int PlainTag(const char* p, unsigned g, const char* e, const NameSet& stop) {
  if (p[1] == '/') {
    const std::size_t n = QuickNameLength(p + 2, e);
    return n != 0 && n + 2 == g && !stop.Has(std::string_view(p + 2, n)) ? -1 : 0;
  }
  const std::size_t n = QuickNameLength(p + 1, e);
  if (n == 0 || stop.Has(std::string_view(p + 1, n))) return 0;
  if (n + 1 == g) return 1;
  return QuickOneAttributeEnd(p + 1 + n, e) == p + g + 1 ? 1 : 0;
}

// Reads on from p while the content is of the kind SkipContent passes over
// and 96 bytes are left; returns where it stopped. depth and ended are the
// caller's locals, so that they stay in registers.
//
// Text is checked on the window's masks: plain bytes and LF up to a '<'.
// A tag is looked up in the cache by its bytes; one not there is checked
// by PlainTag, and kept when short enough, so that the few tags a dump
// repeats are each checked once.
template <class Classify>
[[gnu::always_inline]] inline const char* SkipWindows(const char* p, const char* e,
                                                      std::uint64_t& depth, std::uint64_t& ended,
                                                      const NameSet& stop, TagCache* cache,
                                                      Classify classify) {
  const char* w = nullptr;  // the classified window, none yet
  Window m;
  for (;;) {
    if (w == nullptr || p - w >= 64) {
      // The window, and 32 bytes past any tag in it for the cache's compare.
      if (e - p < 96) return p;
      w = p;
      m = classify(p);
    }
    const auto o = static_cast<unsigned>(p - w);  // below 64
    if (*p != '<') {
      const std::uint64_t notText = m.special >> o;
      if (notText == 0) {  // text to the window's end: on with the next window
        p = w + 64;
        w = nullptr;
        continue;
      }
      const auto len = static_cast<unsigned>(__builtin_ctzll(notText));
      if ((m.lt >> (o + len) & 1) == 0) {
        // A reference is passed over when it is good; the text is dropped,
        // so what it stands for does not matter. Anything else, and a bad
        // or cut reference, needs a closer look.
        std::uint32_t cp;
        std::size_t k;
        if (p[len] != '&' || (k = ReadReference(p + len, e, &cp, nullptr)) == 0) return p;
        p += len + k;
        continue;
      }
      p += len;
      continue;
    }
    const std::uint64_t gts = m.gt >> o;
    if (gts == 0) {  // the tag goes on past the window
      if (o == 0) return p;
      w = nullptr;
      continue;
    }
    const auto g = static_cast<unsigned>(__builtin_ctzll(gts));  // o + g < 64
    TagCache::Entry& c = cache->entries[TagCache::Slot(p, g)];
    int delta = c.delta;
    if (g >= TagCache::kLongest || !Cached(c, p, g + 1)) {
      delta = PlainTag(p, g, e, stop);
      if (delta == 0) return p;
      if (g < TagCache::kLongest) {
        std::memcpy(c.bytes, p, sizeof c.bytes);
        c.len = static_cast<std::uint8_t>(g + 1);
        c.delta = static_cast<std::int8_t>(delta);
      }
    }
    // The end tag of the last dropped element stops the skip.
    if (static_cast<std::int64_t>(depth) + delta <= 0) return p;
    depth += static_cast<std::uint64_t>(delta);
    ended += delta < 0;
    p += g + 1;
  }
}

#if defined(__SSE2__)
const char* SkipSse2(const char* p, const char* e, std::uint64_t* depth, std::uint64_t* ended,
                     const NameSet& stop, TagCache* cache) {
  std::uint64_t d = *depth, n = 0;
  p = SkipWindows(p, e, d, n, stop, cache, ClassifySse2);
  *depth = d;
  *ended += n;
  return p;
}
#endif

#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* SkipAvx2(const char* p, const char* e,
                                                     std::uint64_t* depth, std::uint64_t* ended,
                                                     const NameSet& stop, TagCache* cache) {
  std::uint64_t d = *depth, n = 0;
  p = SkipWindows(p, e, d, n, stop, cache, ClassifyAvx2);
  *depth = d;
  *ended += n;
  return p;
}
#endif

}  // namespace

const char* SkipPlainContent(const char* p, const char* e, std::uint64_t* depth,
                             std::uint64_t* ended, const NameSet& stop, TagCache* cache) {
#if defined(__x86_64__)
  if (HaveAvx2()) return SkipAvx2(p, e, depth, ended, stop, cache);
#endif
#if defined(__SSE2__)
  return SkipSse2(p, e, depth, ended, stop, cache);
#else
  (void)e, (void)depth, (void)ended, (void)stop, (void)cache;
  return p;
#endif
}

}  // namespace xmltok
