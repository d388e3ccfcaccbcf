// document.h: the prepared document, the document queue that owns all
// documents, and the JSON text of a Wikipedia article.
//
// A loader, alone on one thread, makes documents with newDocumentWrapper,
// puts them into a DocumentQueue and closes it; only then do workers take
// from it, any number at once. The queue owns every document's bytes until
// it is destroyed (in practice, until the process ends), so a taken
// DocumentWrapper stays valid while the queue lives.
//
//   DocumentQueue docs(maxNum);
//   docs.Put(newDocumentWrapper(&docs, "0-Anarchism", json));
//   docs.Close();
//   while (const DocumentWrapper* doc = docs.Take()) Send(*doc);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace searchbench {

// One prepared document: the id it is stored under on the server and the
// body sent as it is (a JSON text). A view: the bytes belong to the
// document queue that made it and live as long as that queue. Never changed.
struct DocumentWrapper {
  std::string_view Id;
  std::string_view Content;
};

// A first-in first-out queue of documents with a fixed capacity and a closed
// flag. The capacity is a bound, not an allocation: memory grows with what is
// put. Storage comes in large blocks, so a document costs its bytes plus a
// small entry.
class DocumentQueue {
 public:
  explicit DocumentQueue(std::uint64_t capacity);
  DocumentQueue(const DocumentQueue&) = delete;
  DocumentQueue& operator=(const DocumentQueue&) = delete;

  // Loader side: one thread, before Close.

  // Copies bytes into the queue's storage; the copy lives as long as the queue.
  std::string_view Store(std::string_view bytes);
  // Room for a text written in place: returns where up to n bytes may be
  // written in the queue's storage; Commit(k) then keeps the first k <= n of
  // them, as Store would have kept a copy. Nothing else may come between.
  char* Reserve(std::size_t n);
  std::string_view Commit(std::size_t k);
  // Bytes Reserve can give without taking a new block.
  std::size_t Room() const { return freeLeft_; }
  // Keeps bytes (moved, not copied) as long as the queue lives. Text within
  // them is shared by every document made from it (see newDocumentWrapper).
  std::string_view Keep(std::string bytes);
  // Appends a document whose bytes the queue holds (made by
  // newDocumentWrapper on this queue, or from Store or Keep). Never waits:
  // returns false and queues nothing when the queue is full or closed.
  bool Put(const DocumentWrapper& doc);
  // Closes the queue: nothing more is put, and takes may begin.
  void Close();

  // Any thread.

  std::uint64_t Capacity() const { return capacity_; }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Documents queued and not yet taken.
  std::uint64_t Count() const;
  // The oldest document not yet taken, or nullptr once the queue is closed
  // and drained: at once, every time. Safe for many takers at once; each
  // document reaches exactly one. Constant time, no allocation, no lock.
  // Before Close it returns nullptr.
  const DocumentWrapper* Take();

  // Whether text lies wholly within bytes given to Keep.
  bool Kept(std::string_view text) const;

 private:
  // Storage comes in blocks of this size; a text of more than an eighth of it
  // gets a block of its own, so at most an eighth of a block stays unused.
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 21;
  // Entries per block: a block of kBlockBytes holds 65536.
  static constexpr int kEntryShift = 16;
  static constexpr std::uint64_t kEntryMask = (std::uint64_t{1} << kEntryShift) - 1;
  static_assert(sizeof(DocumentWrapper) << kEntryShift == kBlockBytes);

  // Memory mapped from the system; see NewBlock.
  struct Unmap {
    std::size_t size;
    void operator()(char* p) const;
  };
  using Block = std::unique_ptr<char, Unmap>;
  static Block NewBlock(std::size_t size);
  DocumentWrapper* Entry(std::uint64_t i) const {
    return reinterpret_cast<DocumentWrapper*>(entries_[i >> kEntryShift].get()) + (i & kEntryMask);
  }

  const std::uint64_t capacity_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> count_{0};  // documents put
  std::atomic<std::uint64_t> next_{0};   // takes so far (may pass count_)
  std::vector<Block> entries_;
  // Byte storage: blocks filled from the front; large texts get their own.
  std::vector<Block> blocks_;
  char* free_ = nullptr;
  std::size_t freeLeft_ = 0;
  char* reserved_ = nullptr;  // from Reserve: free_, or a block of its own
  std::vector<std::unique_ptr<const std::string>> kept_;  // boxed: views stay valid
};

// Makes a document of docs: id and content are copied into the queue's
// storage, except text the queue already keeps (DocumentQueue::Keep), which
// is shared and not copied. The result is not yet queued (DocumentQueue::Put).
DocumentWrapper newDocumentWrapper(DocumentQueue* docs, std::string_view id,
                                   std::string_view content);

// Writes the JSON text of an article's document at out: the members
// "abstract", "abstract_len", "id", "title", "title_len", "url", "url_len" in
// that (sorted) order, each length the byte count of its text before
// escaping; the same bytes as JsonText (jsontext.h) of a JsonObject holding
// those members, for texts that are valid UTF-8 (as the loader's always are;
// other bytes are not replaced). Returns the end of the
// text. Needs DocumentJsonSize + kJsonScratch bytes at out: the bytes past the
// end may be overwritten. *idText, when given, gets the id's escaped form
// within the text (the same bytes as id when it needs no escape).
char* WriteDocumentJson(char* out, std::string_view id, std::string_view title,
                        std::string_view url, std::string_view abstract,
                        std::string_view* idText = nullptr);
inline constexpr std::size_t kJsonScratch = 64;
// The length of that text: exact for valid UTF-8.
std::size_t DocumentJsonSize(std::string_view id, std::string_view title, std::string_view url,
                             std::string_view abstract);
// A bound on it that costs no pass over the texts.
inline std::size_t DocumentJsonBound(std::string_view id, std::string_view title,
                                     std::string_view url, std::string_view abstract) {
  // Every byte escapes to at most 6 bytes; the names, quotes, commas and
  // three lengths take less than 128.
  return 6 * (id.size() + title.size() + url.size() + abstract.size()) + 128;
}

}  // namespace searchbench
