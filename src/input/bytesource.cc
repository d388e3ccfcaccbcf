#include "input/bytesource.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"

namespace searchbench {

namespace {

// The longest magic number looked at: xz's six bytes.
constexpr std::size_t kMagic = 6;

// A file descriptor, closed when this goes.
class FdSource final : public xmltok::Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  ~FdSource() override { ::close(fd_); }
  std::int64_t Read(char* dst, std::size_t n, std::string* error) override {
    for (;;) {
      const ssize_t got = ::read(fd_, dst, n);
      if (got >= 0) return got;
      if (errno != EINTR) {
        *error = ErrnoText(errno);
        return -1;
      }
    }
  }
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// The raw input with the first bytes, already read to tell the format, put
// back in front.
class Raw {
 public:
  Raw(std::unique_ptr<xmltok::Source> source, std::string head)
      : source_(std::move(source)), head_(std::move(head)) {}

  std::int64_t Read(char* dst, std::size_t n, std::string* error) {
    if (headPos_ < head_.size()) {
      const std::size_t k = std::min(n, head_.size() - headPos_);
      std::memcpy(dst, head_.data() + headPos_, k);
      headPos_ += k;
      return static_cast<std::int64_t>(k);
    }
    return source_->Read(dst, n, error);
  }

 private:
  std::unique_ptr<xmltok::Source> source_;
  std::string head_;
  std::size_t headPos_ = 0;
};

class PlainSource final : public ByteSource {
 public:
  PlainSource(Raw raw, std::uint64_t size) : raw_(std::move(raw)), size_(size) {}
  std::int64_t Read(char* dst, std::size_t n, std::string* error) override {
    return raw_.Read(dst, n, error);
  }
  InputFormat Format() const override { return InputFormat::kPlain; }
  std::uint64_t SizeHint() const override { return size_; }

 private:
  Raw raw_;
  std::uint64_t size_;
};

// Turns compressed input into unpacked bytes, one output block at a time.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Fills out[0, cap) as far as the input goes and returns how many bytes
  // it wrote. Sets *done when nothing follows them: at the sound end of the
  // input, or with *error set on a damaged or cut stream or when the input
  // cannot be read.
  virtual std::size_t Produce(char* out, std::size_t cap, bool* done, std::string* error) = 0;
};

// The compressed bytes in a buffer that is refilled when used up.
class InputBuffer {
 public:
  InputBuffer(Raw raw, std::size_t size) : raw_(std::move(raw)), buf_(size) {}
  // Reads the next block; false at the end of the input (eof() is then
  // true) or on a read failure (*error set).
  bool Refill(std::string* error) {
    if (eof_) return false;
    const std::int64_t n = raw_.Read(buf_.data(), buf_.size(), error);
    if (n < 0) return false;
    if (n == 0) {
      eof_ = true;
      return false;
    }
    have_ = static_cast<std::size_t>(n);
    return true;
  }
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(buf_.data()); }
  std::size_t size() const { return have_; }
  bool eof() const { return eof_; }

 private:
  Raw raw_;
  std::vector<char> buf_;
  std::size_t have_ = 0;
  bool eof_ = false;
};

std::string IsalFault(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK:
      return "gzip data is damaged (invalid block)";
    case ISAL_INVALID_SYMBOL:
      return "gzip data is damaged (invalid code)";
    case ISAL_INVALID_LOOKBACK:
      return "gzip data is damaged (invalid distance)";
    case ISAL_INVALID_WRAPPER:
      return "gzip data is damaged (invalid header)";
    case ISAL_UNSUPPORTED_METHOD:
      return "gzip data is damaged (unknown compression method)";
    case ISAL_INCORRECT_CHECKSUM:
      return "gzip data is damaged (checksum or length mismatch)";
    default:
      return "gzip data is damaged (error " + std::to_string(rc) + ")";
  }
}

// Gzip members one after another until the input ends, each checked against
// its CRC and length.
class GzipDecoder final : public Decoder {
 public:
  GzipDecoder(Raw raw, std::size_t inBlock) : in_(std::move(raw), inBlock) { Start(); }

  std::size_t Produce(char* out, std::size_t cap, bool* done, std::string* error) override {
    state_.next_out = reinterpret_cast<std::uint8_t*>(out);
    state_.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(cap, UINT32_MAX));
    const std::uint32_t room = state_.avail_out;
    auto written = [&] { return static_cast<std::size_t>(room - state_.avail_out); };
    while (state_.avail_out > 0) {
      if (state_.block_state == ISAL_BLOCK_FINISH) {
        // A member ended: another may follow.
        if (state_.avail_in == 0 && !Refill(error)) {
          *done = true;  // the sound end, or a read failure
          return written();
        }
        std::uint8_t* next = state_.next_in;
        const std::uint32_t avail = state_.avail_in;
        std::uint8_t* nextOut = state_.next_out;
        const std::uint32_t availOut = state_.avail_out;
        Start();
        state_.next_in = next;
        state_.avail_in = avail;
        state_.next_out = nextOut;
        state_.avail_out = availOut;
      }
      if (state_.avail_in == 0 && !in_.eof() && !Refill(error) && !in_.eof()) {
        *done = true;
        return written();
      }
      const std::uint32_t outBefore = state_.avail_out;
      const std::uint32_t inBefore = state_.avail_in;
      const int rc = isal_inflate(&state_);
      if (rc < 0) {
        *error = IsalFault(rc);
        *done = true;
        return written();
      }
      if (state_.block_state != ISAL_BLOCK_FINISH && in_.eof() && inBefore == 0 &&
          state_.avail_out == outBefore) {
        *error = "gzip stream ends early";
        *done = true;
        return written();
      }
    }
    return written();
  }

 private:
  void Start() {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_GZIP;
  }
  bool Refill(std::string* error) {
    if (!in_.Refill(error)) return false;
    state_.next_in = in_.data();
    state_.avail_in = static_cast<std::uint32_t>(in_.size());
    return true;
  }

  InputBuffer in_;
  inflate_state state_;
};

// Zstd frames (and skippable frames) one after another until the input ends.
class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder(Raw raw, std::size_t inBlock)
      : in_(std::move(raw), inBlock), ctx_(ZSTD_createDCtx()) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }

  std::size_t Produce(char* out, std::size_t cap, bool* done, std::string* error) override {
    if (ctx_ == nullptr) {
      *error = "out of memory for zstd";
      *done = true;
      return 0;
    }
    ZSTD_outBuffer ob{out, cap, 0};
    while (ob.pos < ob.size) {
      if (ib_.pos == ib_.size && !in_.eof()) {
        if (in_.Refill(error)) {
          ib_ = ZSTD_inBuffer{in_.data(), in_.size(), 0};
        } else if (!in_.eof()) {
          *done = true;
          return ob.pos;
        }
      }
      const std::size_t outBefore = ob.pos;
      const std::size_t inBefore = ib_.pos;
      const std::size_t rc = ZSTD_decompressStream(ctx_, &ob, &ib_);
      if (ZSTD_isError(rc)) {
        *error = std::string("zstd data is damaged (") + ZSTD_getErrorName(rc) + ")";
        *done = true;
        return ob.pos;
      }
      if (ob.pos == outBefore && ib_.pos == inBefore) {
        // No progress: only at the end of the input, where the last frame
        // must have been whole.
        if (pending_ != 0) *error = "zstd stream ends early";
        *done = true;
        return ob.pos;
      }
      pending_ = rc;  // 0 when a frame is complete and flushed
    }
    return ob.pos;
  }

 private:
  InputBuffer in_;
  ZSTD_DCtx* ctx_;
  ZSTD_inBuffer ib_{nullptr, 0, 0};
  std::size_t pending_ = 1;
};

// Runs a Decoder on a thread of its own, which keeps up to `ahead` blocks
// of unpacked bytes ready for the reader.
class ThreadedSource final : public ByteSource {
 public:
  ThreadedSource(InputFormat format, std::unique_ptr<Decoder> decoder,
                 const ByteSourceBlocks& blocks)
      : format_(format),
        decoder_(std::move(decoder)),
        blockSize_(std::max<std::size_t>(blocks.out, 1)),
        ahead_(std::max<std::size_t>(blocks.ahead, 1)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ThreadedSource() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    roomCv_.notify_all();
    thread_.join();
  }

  std::int64_t Read(char* dst, std::size_t n, std::string* error) override {
    while (cur_.used == cur_.fill) {
      if (cur_.last) {  // its bytes are all read: what follows is its end
        if (cur_.failed) {
          *error = cur_.error;
          return -1;
        }
        return 0;
      }
      std::unique_lock<std::mutex> lock(mu_);
      if (!cur_.bytes.empty()) free_.push_back(std::move(cur_.bytes));
      dataCv_.wait(lock, [this] { return !ready_.empty(); });
      cur_ = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      roomCv_.notify_one();
    }
    const std::size_t k = std::min(n, cur_.fill - cur_.used);
    std::memcpy(dst, cur_.bytes.data() + cur_.used, k);
    cur_.used += k;
    return static_cast<std::int64_t>(k);
  }
  InputFormat Format() const override { return format_; }
  std::uint64_t SizeHint() const override { return 0; }

 private:
  struct Block {
    std::vector<char> bytes;
    std::size_t fill = 0;
    std::size_t used = 0;
    bool last = false;  // nothing follows its bytes: the end, or the failure below
    bool failed = false;
    std::string error;
  };

  void Run() {
    for (;;) {
      Block b;
      {
        std::unique_lock<std::mutex> lock(mu_);
        roomCv_.wait(lock, [this] { return stop_ || ready_.size() < ahead_; });
        if (stop_) return;
        if (!free_.empty()) {
          b.bytes = std::move(free_.back());
          free_.pop_back();
        }
      }
      b.bytes.resize(blockSize_);
      bool done = false;
      b.fill = decoder_->Produce(b.bytes.data(), b.bytes.size(), &done, &b.error);
      b.failed = !b.error.empty();
      b.last = done;
      const bool last = b.last;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ready_.push_back(std::move(b));
      }
      dataCv_.notify_one();
      if (last) return;
    }
  }

  const InputFormat format_;
  std::unique_ptr<Decoder> decoder_;  // used by the thread only
  const std::size_t blockSize_;
  const std::size_t ahead_;
  Block cur_;  // the reader's

  std::mutex mu_;
  std::condition_variable dataCv_;  // a block became ready
  std::condition_variable roomCv_;  // a block was taken, or stop_
  std::deque<Block> ready_;
  std::vector<std::vector<char>> free_;
  bool stop_ = false;
  std::thread thread_;
};

bool StartsWith(const std::string& head, std::string_view magic) {
  return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
}

// "BZh", the block size '1' to '9', then a block's or the end's magic.
bool IsBzip2(const std::string& h) {
  return h.size() >= 5 && StartsWith(h, "BZh") && h[3] >= '1' && h[3] <= '9' &&
         (h[4] == '\x31' || h[4] == '\x17');
}

// A zstd frame, or a skippable frame (magic 0x184D2A50 to 0x184D2A5F).
bool IsZstd(const std::string& h) {
  return StartsWith(h, "\x28\xB5\x2F\xFD") ||
         (h.size() >= 4 && (static_cast<unsigned char>(h[0]) & 0xF0) == 0x50 &&
          StartsWith(h.substr(1), "\x2A\x4D\x18"));
}

}  // namespace

std::string ByteSource::ReadToEnd() {
  std::vector<char> sink(std::size_t{1} << 16);
  std::string error;
  for (;;) {
    const std::int64_t n = Read(sink.data(), sink.size(), &error);
    if (n < 0) return error.empty() ? "read failed" : error;
    if (n == 0) return "";
  }
}

Result<std::unique_ptr<ByteSource>> NewByteSource(std::unique_ptr<xmltok::Source> raw,
                                                  const std::string& name,
                                                  const ByteSourceBlocks& blocks) {
  std::uint64_t size = 0;
  if (auto* fd = dynamic_cast<FdSource*>(raw.get())) {
    struct stat st;
    if (::fstat(fd->Fd(), &st) == 0 && S_ISREG(st.st_mode)) {
      size = static_cast<std::uint64_t>(st.st_size);
    }
  }
  // The first bytes tell the format; a pipe may hand them over a few at a time.
  std::string head(kMagic, '\0');
  std::size_t have = 0;
  while (have < kMagic) {
    std::string reason;
    const std::int64_t n = raw->Read(head.data() + have, kMagic - have, &reason);
    if (n < 0) return {nullptr, Status::Error("read " + name + ": " + reason)};
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  head.resize(have);
  if (IsBzip2(head) || StartsWith(head, std::string_view("\xFD"
                                                         "7zXZ\0",
                                                         6))) {
    const char* kind = IsBzip2(head) ? "bzip2" : "xz";
    return {nullptr, Status::Error(name + ": " + kind +
                                   " files are not read; unpack it or recompress with gzip or "
                                   "zstd")};
  }
  const std::size_t in = std::max<std::size_t>(blocks.in, 1);
  const bool gzip = StartsWith(head, "\x1F\x8B");
  const bool zstd = !gzip && IsZstd(head);
  Raw r(std::move(raw), std::move(head));
  if (gzip) {
    return {std::make_unique<ThreadedSource>(
                InputFormat::kGzip, std::make_unique<GzipDecoder>(std::move(r), in), blocks),
            Status()};
  }
  if (zstd) {
    return {std::make_unique<ThreadedSource>(
                InputFormat::kZstd, std::make_unique<ZstdDecoder>(std::move(r), in), blocks),
            Status()};
  }
  return {std::make_unique<PlainSource>(std::move(r), size), Status()};
}

Result<std::unique_ptr<ByteSource>> OpenByteSource(const std::string& path,
                                                   const ByteSourceBlocks& blocks) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, Status::Error("open " + path + ": " + ErrnoText(errno))};
  return NewByteSource(std::make_unique<FdSource>(fd), path, blocks);
}

}  // namespace searchbench
