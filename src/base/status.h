// status.h: the error value that travels through the system.
//
// A Status is success or an error carrying a text; there are no codes.
// Result<T> is a value with the error beside it; read value only when
// err.Ok(), unless the function's comment says otherwise.
//
//   auto [index, err] = NewRediSearchIndex(addr, pass, name, rediSchema, n);
//   if (!err.Ok()) Fatal(err);
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace searchbench {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status Error(std::string text) {
    Status s;
    s.text_ = std::move(text);
    return s;
  }
  bool Ok() const { return !text_; }
  // The error's text; only for an error.
  const std::string& Text() const { return *text_; }

 private:
  std::optional<std::string> text_;
};

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Status err;
};

}  // namespace searchbench
