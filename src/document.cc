/*
 * Holds prepared documents in memory the queue maps itself, and writes documents as JSON text.
 * Store copies bytes into large mapped blocks by bumping a pointer, and Keep holds whole strings.
 * newDocumentWrapper uses Kept to reuse bytes the queue already holds, so every view lives as long
 * as the queue. Put fills entries up to capacity until Close; after Close, Take hands them out
 * through a shared counter.
 */
#include "document.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

#include "jsontext.h"

void DocumentQueue::Unmap::operator()(char* p) const { ::munmap(p, size); }

// Blocks come straight from the system, aligned to and marked for 2 MiB
// pages where the system offers them: loading then takes one page fault per
// 2 MiB of documents rather than one per 4 KiB, a large share of its time.
DocumentQueue::Block DocumentQueue::NewBlock(std::size_t size) {
  const std::size_t page = 4096;
  // Rounds up to whole 4 KiB pages: a size of 5000 maps 8192 bytes.
  size = (size + page - 1) / page * page;
  const std::size_t align = size >= kBlockBytes ? kBlockBytes : page;
  // Mapping align extra bytes guarantees that an aligned start lies inside the mapping. The spare
  // bytes before and after it are returned below.
  void* raw =
      ::mmap(nullptr, size + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  // Trim the mapping to an aligned start.
  auto* base = static_cast<char*>(raw);
  auto addr = reinterpret_cast<std::uintptr_t>(base);
  // head is the number of bytes up to the next boundary. With a 4096 alignment and an address 1000
  // past a boundary, head is 3096, and the 1000 bytes left after the block are unmapped too.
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
  // A large copy gets a block of its own and leaves free_ alone, so the current shared block keeps
  // filling.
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
  // The string is held behind a pointer so its bytes stay put when kept_ grows; a short string
  // stored directly could move with the vector.
  kept_.push_back(std::make_unique<const std::string>(std::move(bytes)));
  return *kept_.back();
}

bool DocumentQueue::Kept(std::string_view text) const {
  // std::less orders even pointers into unrelated strings, where a plain < is unspecified. text
  // counts as kept only when it lies wholly inside one kept string.
  std::less<const char*> before;
  for (const auto& k : kept_) {
    const char* b = k->data();
    const char* e = b + k->size();
    if (!before(text.data(), b) && !before(e, text.data() + text.size())) return true;
  }
  return false;
}

bool DocumentQueue::Put(const DocumentWrapper& doc) {
  // count_ is read and written separately, not incremented, so only one thread may Put at a time.
  const std::uint64_t n = count_.load(std::memory_order_relaxed);
  if (closed_.load(std::memory_order_relaxed) || n >= capacity_) return false;
  // A new entry block, sized for 1 << kEntryShift wrappers, is mapped each time the bits of n
  // under kEntryMask are all zero.
  if ((n & kEntryMask) == 0) {
    entries_.push_back(NewBlock(sizeof(DocumentWrapper) << kEntryShift));
  }
  new (Entry(n)) DocumentWrapper(doc);
  count_.store(n + 1, std::memory_order_relaxed);
  return true;
}

// The release pairs with the acquire in Take, so every entry written before Close is visible to
// takers.
void DocumentQueue::Close() { closed_.store(true, std::memory_order_release); }

std::uint64_t DocumentQueue::Count() const {
  const std::uint64_t n = count_.load(std::memory_order_relaxed);
  // Takers that run past the end push next_ above count_. The min then keeps the result at zero
  // instead of a wrapped huge number.
  return n - std::min(n, next_.load(std::memory_order_relaxed));
}

const DocumentWrapper* DocumentQueue::Take() {
  // Close publishes the puts; after it nothing changes but next_.
  if (!closed_.load(std::memory_order_acquire)) return nullptr;
  const std::uint64_t n = count_.load(std::memory_order_relaxed);
  // A drained queue is answered without writing to the shared counter.
  if (next_.load(std::memory_order_relaxed) >= n) return nullptr;
  const std::uint64_t i = next_.fetch_add(1, std::memory_order_relaxed);
  // Takers racing past the check above can still draw an index at or past n; they get nullptr.
  if (i >= n) return nullptr;
  return Entry(i);
}

DocumentWrapper newDocumentWrapper(DocumentQueue* docs, std::string_view id,
                                   std::string_view content) {
  DocumentWrapper doc;
  // A view already inside a kept string is used as it is. Any other view is copied into the queue,
  // and an empty view stays empty.
  doc.Id = docs->Kept(id) ? id : docs->Store(id);
  doc.Content = docs->Kept(content) ? content : docs->Store(content);
  return doc;
}

namespace {

// AppendJsonString, byte for byte, in one pass that copies the runs of
// plain ASCII whole, sixteen bytes at a time where it can.
void AppendText(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* b = text.data();
  const std::size_t n = text.size();
  out->push_back('"');
  std::size_t start = 0;  // the first byte not yet written
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Flags each byte of the sixteen that needs the scalar path. If none is flagged, the whole
    // chunk joins the run; otherwise i jumps to the first flagged byte.
    if (n - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      // As signed bytes, "below 0x20" also catches every byte from 0x80 on.
      __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                               _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(m));
      if (mask == 0) {
        i += 16;
        continue;
      }
      i += static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    const auto c = static_cast<unsigned char>(b[i]);
    if (c >= 0x80) {
      const std::size_t len = Utf8SequenceLength(text.substr(i));
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Masking the low bit of the third byte matches
      // both, and both are written escaped.
      const bool lineSep = len == 3 && c == 0xE2 && static_cast<unsigned char>(b[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(b[i + 2]) & 0xFE) == 0xA8;
      if (len != 0 && !lineSep) {
        i += len;  // written with its run
        continue;
      }
      // start marks the first unwritten byte, so each run of plain bytes is copied in one append
      // just before an escape.
      out->append(b + start, i - start);
      if (len == 0) {
        out->append("\\ufffd");
        ++i;
      } else {
        out->append(static_cast<unsigned char>(b[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      }
      start = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    out->append(b + start, i - start);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out->append(esc, sizeof esc);
      }
    }
    start = ++i;
  }
  out->append(b + start, n - start);
  out->push_back('"');
}

}  // namespace

void AppendDocumentJson(std::string* out, std::string_view id, std::string_view title,
                        std::string_view url, std::string_view abstract) {
  auto appendLength = [out](const char* key, std::size_t n) {
    out->append(key);
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out->append(digits, static_cast<std::size_t>(end - digits));
  };
  out->append("{\"abstract\":");
  AppendText(out, abstract);
  appendLength(",\"abstract_len\":", abstract.size());
  out->append(",\"id\":");
  AppendText(out, id);
  out->append(",\"title\":");
  AppendText(out, title);
  appendLength(",\"title_len\":", title.size());
  out->append(",\"url\":");
  AppendText(out, url);
  appendLength(",\"url_len\":", url.size());
  out->push_back('}');
}
