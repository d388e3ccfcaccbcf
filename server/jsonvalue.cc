#include "jsonvalue.h"

namespace searchserver {

namespace {

// Deepest nesting of arrays and objects in text, counting no brackets inside
// strings. Text that is not JSON still gets a number; the parser judges it.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

bool ParseJson(std::string_view text, nlohmann::json* out, std::string* err) {
  if (nestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    *err = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  try {
    *out = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (const auto p = what.find("] "); what.starts_with("[json.") && p != std::string::npos) what.erase(0, p + 2);
    if (what.size() > 200) what.resize(200);
    *err = what;
    return false;
  }
  return true;
}

std::string DumpJson(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string QuoteJson(std::string_view s) { return DumpJson(nlohmann::json(std::string(s))); }

}  // namespace searchserver
