// The Redis protocol as the server speaks it: an incremental request parser
// and the reply writers.
//
// RequestParser eats bytes and hands out whole requests; it owns no socket.
// Requests are RESP arrays of bulk strings or inline command lines (words
// separated by blanks, with "..." and '...' quoting as redis-cli writes them),
// so pipelined requests can arrive split or joined in any way. A malformed
// request puts the parser in a final error state; the server then answers
// with the error and closes that connection.
//
// One parser per connection; not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace searchserver {

class RequestParser {
 public:
  // Limits, as in Redis: one bulk string up to 512 MB, an array up to 1M
  // elements, an inline line or a header up to 64 KB.
  static constexpr std::int64_t kMaxBulkLen = 512LL * 1024 * 1024;
  static constexpr std::int64_t kMaxArgs = 1024 * 1024;
  static constexpr std::size_t kMaxInline = 64 * 1024;
  // All the bulk strings of one request together.
  static constexpr std::int64_t kMaxRequestBytes = 1024LL * 1024 * 1024;

  enum class Status { kRequest, kNeedMore, kError };

  // Appends bytes received from the client.
  void Feed(std::string_view bytes);

  // Takes the next whole request out of the buffered bytes. kRequest fills
  // args (command word first, never empty); kNeedMore means no whole request
  // is buffered yet; kError is final, and Error() tells what was wrong.
  Status Next(std::vector<std::string>* args);

  const std::string& Error() const { return error_; }
  // Bytes fed and not yet consumed by a returned request.
  std::size_t Buffered() const { return buf_.size() - pos_; }

 private:
  Status fail(std::string text);
  Status nextInline(std::vector<std::string>* args);
  Status nextMultiBulk(std::vector<std::string>* args);
  // Reads a "<prefix><number>\r\n" line at pos_; kNeedMore if incomplete.
  Status readNumberLine(char prefix, std::int64_t* value);

  std::string buf_;
  std::size_t pos_ = 0;
  // Progress through the array being read: elements still to come (0 when
  // between requests) and the length of the bulk string whose header was read
  // (-1 when its header comes next).
  std::int64_t pendingArgs_ = 0;
  std::int64_t bulkLen_ = -1;
  std::int64_t partialBytes_ = 0;
  std::vector<std::string> partial_;
  std::string error_;
};

// ASCII case-insensitive equality, for command words and keywords.
bool EqualsNoCase(std::string_view a, std::string_view b);

// Splits an inline command line into words; false on unbalanced quotes.
bool SplitInline(std::string_view line, std::vector<std::string>* words);

// Reply writers: each appends one RESP reply to out. Texts of status and error
// lines have CR and LF replaced by blanks, so no client text can break the
// framing.
void AppendStatus(std::string& out, std::string_view text);
void AppendError(std::string& out, std::string_view text);
void AppendInteger(std::string& out, std::int64_t n);
void AppendBulk(std::string& out, std::string_view bytes);
void AppendNullBulk(std::string& out);
void AppendArrayHeader(std::string& out, std::int64_t count);

}  // namespace searchserver
