// status.h: the error value that travels through the program, the Redis
// client and the report alike.
//
// A Status is success or an error carrying a text, and a kind for the few
// places where a caller must tell errors apart (never by their text).
// Result<T> is a value with the error beside it; read value only when
// err.Ok(), unless the function's comment says otherwise.
//
//   auto [index, err] = NewRediSearchIndex(addr, pass, name, rediSchema, n);
//   if (!err.Ok()) Fatal(err);
//
// Values only: any thread, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace searchbench {

// What a caller may need to know of an error besides its text.
enum class ErrorKind : std::uint8_t {
  kOther,
  // Input that is not in the form it must have (a dump that is not XML): a
  // reader of compressed input then checks whether the stream itself was
  // damaged, which is the fault to report.
  kSyntax,
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status Error(std::string text, ErrorKind kind = ErrorKind::kOther) {
    Status s;
    s.text_ = std::move(text);
    s.kind_ = kind;
    return s;
  }
  bool Ok() const { return !text_; }
  // The error's text and kind; only for an error.
  const std::string& Text() const { return *text_; }
  ErrorKind Kind() const { return kind_; }

 private:
  std::optional<std::string> text_;
  ErrorKind kind_ = ErrorKind::kOther;
};

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Status err;
};

}  // namespace searchbench
