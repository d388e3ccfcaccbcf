#include "input/document.h"

#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

#include "input/jsontext.h"

namespace searchbench {

void DocumentQueue::Unmap::operator()(char* p) const { ::munmap(p, size); }

// Blocks come straight from the system, aligned to and marked for 2 MiB
// pages where the system offers them: loading then takes one page fault per
// 2 MiB of documents rather than one per 4 KiB, a large share of its time.
DocumentQueue::Block DocumentQueue::NewBlock(std::size_t size) {
  const std::size_t page = 4096;
  size = (size + page - 1) / page * page;
  const std::size_t align = size >= kBlockBytes ? kBlockBytes : page;
  void* raw =
      ::mmap(nullptr, size + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  // Trim the mapping to an aligned start.
  auto* base = static_cast<char*>(raw);
  auto addr = reinterpret_cast<std::uintptr_t>(base);
  std::size_t head = (align - addr % align) % align;
  if (head > 0) ::munmap(base, head);
  if (align - head > 0) ::munmap(base + head + size, align - head);
  char* block = base + head;
  if (align == kBlockBytes) ::madvise(block, size, MADV_HUGEPAGE);
  return Block(block, Unmap{size});
}

DocumentQueue::DocumentQueue(std::uint64_t capacity) : capacity_(capacity) {}

std::string_view DocumentQueue::Store(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > kBlockBytes / 8) {
    blocks_.push_back(NewBlock(bytes.size()));
    std::memcpy(blocks_.back().get(), bytes.data(), bytes.size());
    return {blocks_.back().get(), bytes.size()};
  }
  if (bytes.size() > freeLeft_) {
    blocks_.push_back(NewBlock(kBlockBytes));
    free_ = blocks_.back().get();
    freeLeft_ = kBlockBytes;
  }
  char* copy = free_;
  std::memcpy(copy, bytes.data(), bytes.size());
  free_ += bytes.size();
  freeLeft_ -= bytes.size();
  return {copy, bytes.size()};
}

std::string_view DocumentQueue::Keep(std::string bytes) {
  kept_.push_back(std::make_unique<const std::string>(std::move(bytes)));
  return *kept_.back();
}

char* DocumentQueue::Reserve(std::size_t n) {
  if (n > kBlockBytes / 8) {
    blocks_.push_back(NewBlock(n));
    reserved_ = blocks_.back().get();
    return reserved_;
  }
  if (n > freeLeft_) {
    blocks_.push_back(NewBlock(kBlockBytes));
    free_ = blocks_.back().get();
    freeLeft_ = kBlockBytes;
  }
  reserved_ = free_;
  return reserved_;
}

std::string_view DocumentQueue::Commit(std::size_t k) {
  std::string_view kept(reserved_, k);
  if (reserved_ == free_) {
    free_ += k;
    freeLeft_ -= k;
  }
  reserved_ = nullptr;
  return k == 0 ? std::string_view() : kept;
}

bool DocumentQueue::Kept(std::string_view text) const {
  std::less<const char*> before;
  for (const auto& k : kept_) {
    const char* b = k->data();
    const char* e = b + k->size();
    if (!before(text.data(), b) && !before(e, text.data() + text.size())) return true;
  }
  return false;
}

bool DocumentQueue::Put(const DocumentWrapper& doc) {
  const std::uint64_t n = count_.load(std::memory_order_relaxed);
  if (closed_.load(std::memory_order_relaxed) || n >= capacity_) return false;
  if ((n & kEntryMask) == 0) {
    entries_.push_back(NewBlock(sizeof(DocumentWrapper) << kEntryShift));
  }
  new (Entry(n)) DocumentWrapper(doc);
  count_.store(n + 1, std::memory_order_relaxed);
  return true;
}

void DocumentQueue::Close() { closed_.store(true, std::memory_order_release); }

std::uint64_t DocumentQueue::Count() const {
  const std::uint64_t n = count_.load(std::memory_order_relaxed);
  return n - std::min(n, next_.load(std::memory_order_relaxed));
}

const DocumentWrapper* DocumentQueue::Take() {
  // Close publishes the puts; after it nothing changes but next_.
  if (!closed_.load(std::memory_order_acquire)) return nullptr;
  const std::uint64_t n = count_.load(std::memory_order_relaxed);
  // A drained queue is answered without writing to the shared counter.
  if (next_.load(std::memory_order_relaxed) >= n) return nullptr;
  const std::uint64_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= n) return nullptr;
  return Entry(i);
}

DocumentWrapper newDocumentWrapper(DocumentQueue* docs, std::string_view id,
                                   std::string_view content) {
  DocumentWrapper doc;
  doc.Id = docs->Kept(id) ? id : docs->Store(id);
  doc.Content = docs->Kept(content) ? content : docs->Store(content);
  return doc;
}

namespace {

// How many bytes escaping adds to valid UTF-8 text in its JSON string form:
// one for a two-byte escape, five for a \u00XX one, three for U+2028 and
// U+2029.
std::size_t JsonEscapeGrowth(std::string_view text) {
  std::size_t extra = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') {
      extra += 1;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      extra += 5;
    } else if (IsJsonLineSeparator(text.data() + i, text.size() - i)) {
      extra += 3;
    }
  }
  return extra;
}

// Writes the escape of the byte c (or of the character at b[i] when c is
// 0xE2) at w; returns the new w and advances *i past what it stood for.
inline char* WriteEscape(char* w, const char* b, std::size_t n, std::size_t* i) {
  const auto c = static_cast<unsigned char>(b[*i]);
  if (c == 0xE2) {
    if (IsJsonLineSeparator(b + *i, n - *i)) {
      std::memcpy(w, JsonLineSeparatorEscape(b[*i + 2]).data(), 6);
      *i += 3;
      return w + 6;
    }
    *w = static_cast<char>(c);
    *i += 1;
    return w + 1;
  }
  *i += 1;
  char buf[6];
  const std::string_view e = JsonAsciiEscape(c, buf);
  std::memcpy(w, e.data(), e.size());
  return w + e.size();
}

// The bytes of valid UTF-8 text that its JSON string form escapes: below
// 0x20, '"', '\\', '<', '>', '&', and 0xE2, which begins U+2028 and U+2029.
#if defined(__SSE2__)
inline unsigned EscapeMask16(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  __m128i m = _mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  // '<' and '>' are 0x3C and 0x3E.
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

[[maybe_unused]] inline bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '&' || (c | 2) == '>' || c == 0xE2;
}

#if defined(__SSE2__)
// The 16 bytes from p, of which only those before end are the text's: read
// at once when all 16 lie in one page, which a read cannot fault in (the
// bytes past end are masked off by the caller; the address and thread
// sanitizers are told so), else through a copy that keeps reads within the
// text.
__attribute__((no_sanitize("address", "thread"))) inline __m128i LoadTail(const char* p,
                                                                          const char* end) {
  if ((reinterpret_cast<std::uintptr_t>(p) & 4095) <= 4096 - 16) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  alignas(16) char tail[16] = {};
  std::memcpy(tail, p, static_cast<std::size_t>(end - p));
  return _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
}
#endif

// The JSON string body of valid UTF-8 text b[i, n), written at w: runs of
// plain bytes are copied sixteen at a time, stored before they are checked,
// so up to 16 bytes past the end may be written. Returns the end.
inline char* WriteBody(char* w, const char* b, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  while (i < n) {
    __m128i v;
    unsigned valid = 0xFFFF;
    if (n - i >= 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    } else {  // the last few bytes
      v = LoadTail(b + i, b + n);
      valid = (1u << (n - i)) - 1;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const unsigned mask = EscapeMask16(v) & valid;
    if (mask == 0) {
      const std::size_t k = valid == 0xFFFF ? 16 : n - i;
      i += k;
      w += k;
      continue;
    }
    const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
    i += k;
    w += k;
    w = WriteEscape(w, b, n, &i);
  }
#else
  while (i < n) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (!NeedsEscape(c)) {
      *w++ = static_cast<char>(c);
      ++i;
      continue;
    }
    w = WriteEscape(w, b, n, &i);
  }
#endif
  return w;
}

#if defined(__x86_64__)
bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// WriteBody thirty-two bytes at a time while they last.
__attribute__((target("avx2"))) char* WriteBodyAvx2(char* w, const char* b, std::size_t i,
                                                    std::size_t n) {
  while (n - i >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
    __m256i m = _mm256_or_si256(control, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')));
    m = _mm256_or_si256(
        m, _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(2)), _mm256_set1_epi8('>')));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(0xE2))));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(m));
    if (mask == 0) {
      i += 32;
      w += 32;
      continue;
    }
    const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
    i += k;
    w += k;
    w = WriteEscape(w, b, n, &i);
  }
  return WriteBody(w, b, i, n);
}
#endif

// A JSON string of valid UTF-8 text, quotes included, written at w.
char* WriteText(char* w, std::string_view text) {
  *w++ = '"';
#if defined(__x86_64__)
  if (text.size() >= 64 && HaveAvx2()) {
    w = WriteBodyAvx2(w, text.data(), 0, text.size());
  } else {
    w = WriteBody(w, text.data(), 0, text.size());
  }
#else
  w = WriteBody(w, text.data(), 0, text.size());
#endif
  *w++ = '"';
  return w;
}

char* WriteLength(char* w, std::string_view key, std::size_t n) {
  std::memcpy(w, key.data(), key.size());
  w += key.size();
  return std::to_chars(w, w + 24, n).ptr;
}

}  // namespace

char* WriteDocumentJson(char* out, std::string_view id, std::string_view title,
                        std::string_view url, std::string_view abstract, std::string_view* idText) {
  char* w = out;
  auto put = [&w](std::string_view s) {
    std::memcpy(w, s.data(), s.size());
    w += s.size();
  };
  put("{\"abstract\":");
  w = WriteText(w, abstract);
  w = WriteLength(w, ",\"abstract_len\":", abstract.size());
  put(",\"id\":");
  char* idAt = w + 1;
  w = WriteText(w, id);
  if (idText != nullptr) *idText = std::string_view(idAt, static_cast<std::size_t>(w - 1 - idAt));
  put(",\"title\":");
  w = WriteText(w, title);
  w = WriteLength(w, ",\"title_len\":", title.size());
  put(",\"url\":");
  w = WriteText(w, url);
  w = WriteLength(w, ",\"url_len\":", url.size());
  *w++ = '}';
  return w;
}

std::size_t DocumentJsonSize(std::string_view id, std::string_view title, std::string_view url,
                             std::string_view abstract) {
  char digits[24];
  auto len = [&digits](std::size_t n) {
    return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  };
  // {"abstract":"","abstract_len":,"id":"","title":"","title_len":,"url":"","url_len":}
  constexpr std::size_t kFixed = 83;
  return kFixed + id.size() + title.size() + url.size() + abstract.size() + JsonEscapeGrowth(id) +
         JsonEscapeGrowth(title) + JsonEscapeGrowth(url) + JsonEscapeGrowth(abstract) +
         len(abstract.size()) + len(title.size()) + len(url.size());
}


}  // namespace searchbench
