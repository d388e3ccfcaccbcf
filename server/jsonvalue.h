// JSON text in and out, with the limits a server needs: parsing never throws
// and refuses nesting deeper than kMaxJsonDepth (so that no later recursive
// walk can exhaust the stack), and writing never fails on bad UTF-8.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace searchserver {

inline constexpr int kMaxJsonDepth = 256;

// Parses text as one JSON value into out; false with a reason in err.
bool ParseJson(std::string_view text, nlohmann::json* out, std::string* err);

// Compact text of v; invalid UTF-8 in strings becomes U+FFFD.
std::string DumpJson(const nlohmann::json& v);

// s as a JSON string literal, quotes included.
std::string QuoteJson(std::string_view s);

}  // namespace searchserver
