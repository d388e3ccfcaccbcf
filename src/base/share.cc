/*
 * Parses the "I/N" text of one client's share into a Share: two plain decimal numbers split at the
 * first slash, with 0 <= I < N, and error texts that never quote the input.
 */
#include "base/share.h"

#include <charconv>

namespace searchbench {

namespace {

// A decimal number of digits only, within 64 bits.
bool wholeNumber(std::string_view text, std::uint64_t* out) {
  if (text.empty()) return false;
  // Checking every character first refuses signs, spaces and "0x" before std::from_chars sees
  // them, and an empty side such as "/4" fails the emptiness check above.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // from_chars flags a value past 64 bits as out of range, so "0/18446744073709551616" is refused
  // rather than wrapped.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<Share> ParseShare(std::string_view text) {
  const std::size_t slash = text.find('/');
  Share share;
  // With "1/4/5" the first slash leaves "4/5" as N, which is not a whole number.
  if (slash == std::string_view::npos || !wholeNumber(text.substr(0, slash), &share.index) ||
      !wholeNumber(text.substr(slash + 1), &share.count))
    return {{}, Status::Error("want I/N, two whole numbers")};
  if (share.count == 0) return {{}, Status::Error("a plan has at least one client (N >= 1)")};
  if (share.index >= share.count)
    return {{}, Status::Error("the client's number I counts from 0 and must be below N")};
  return {share, Status()};
}

}  // namespace searchbench
