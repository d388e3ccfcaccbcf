/*
 * Binds command-line flags to caller variables of four kinds (string, int64, uint64, bool) and
 * fills them from an argument list. Each registration writes the default into the variable at once
 * and keeps the default's text for Usage. Parse walks the arguments up to the first word, a lone
 * "-" or "--", writes each value through the flag's pointer, notes which names were given and
 * keeps the remaining arguments. ParseOrExit turns an error or a help request into usage text on
 * stderr and an exit code. Quote renders values for messages so that control bytes, invalid UTF-8
 * and invisible characters show as escapes.
 */
#include "flags/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace flags {
namespace {

// kSyntax means the text is not a number; kRange means a well-formed number that does not fit the
// target type.
enum class NumError { kNone, kSyntax, kRange };

// Anything but kRange gives "parse error", kNone included, so callers use this only after a
// failure.
const char* NumErrorText(NumError e) {
  return e == NumError::kRange ? "value out of range" : "parse error";
}

// ASCII-only lowering, so the result does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

// Underscores may only stand between two digits, or between a base prefix
// and a digit. `s` has no sign.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Letters count as digits only after a 0x prefix. So "1_a" fails: the 'a' right after an
    // underscore counts as other.
    if (IsDecimal(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // Examples: "1__2" fails at the second '_', "_1" fails at the start, and "1_" fails here.
  return saw != '_';
}

// Parses an unsigned magnitude with an optional base prefix. A text that is
// not a number at all is a syntax error even when its digits would also
// overflow; only a well-formed number can be out of range.
NumError ParseMagnitude(std::string_view s, std::uint64_t* out) {
  // Underscores are checked first, so a malformed long number reports syntax rather than range.
  if (s.empty() || !UnderscoresOk(s)) return NumError::kSyntax;
  unsigned base = 10;
  // A lone "0" takes the octal branch and leaves nothing to scan, giving 0. A prefix needs at
  // least one more character: "0x" becomes octal with digit 'x', a syntax error. "017" gives 15.
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? Lower(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool overflow = false;
  for (const char c : s) {
    if (c == '_') continue;
    unsigned d;
    if (IsDecimal(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return NumError::kSyntax;
    }
    if (d >= base) return NumError::kSyntax;
    // n > (kMax - d) / base is true exactly when n * base + d would pass 2^64 - 1. Scanning goes
    // on after an overflow so that a later bad digit still reports syntax. "18446744073709551616"
    // reports range.
    if (overflow || n > (kMax - d) / base) {
      overflow = true;
    } else {
      n = n * base + d;
    }
  }
  if (overflow) return NumError::kRange;
  *out = n;
  return NumError::kNone;
}

// No sign is accepted: "+5" and "-1" are syntax errors, because '+' and '-' are neither digits nor
// letters.
NumError ParseUint64(std::string_view s, std::uint64_t* out) { return ParseMagnitude(s, out); }

// The words a boolean value may be; false for any other text.
bool ParseBool(std::string_view s, bool* out) {
  // Exact, case-sensitive matches only: "yes" and "tRUE" are rejected.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

NumError ParseInt64(std::string_view s, std::int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (NumError e = ParseMagnitude(s, &magnitude); e != NumError::kNone) return e;
  // A negative value may reach 2^63 but a positive one may not: "-9223372036854775808" gives
  // INT64_MIN, while "9223372036854775808" is out of range.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  if (magnitude > kLimit || (!negative && magnitude == kLimit)) return NumError::kRange;
  // 2^63 is negated through the INT64_MIN constant, because casting it to int64 first would
  // overflow.
  if (negative) {
    *out = magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
  } else {
    *out = static_cast<std::int64_t>(magnitude);
  }
  return NumError::kNone;
}

// Length of the valid UTF-8 sequence at the start of `s` and its code point,
// or 0 when the first byte does not begin one (overlong forms, surrogates and
// code points past U+10FFFF are not valid).
std::size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  // The caller must pass a non-empty s; Quote calls this only while its input is non-empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t c, min;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // Example: C3 A9 gives c = 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so
    // the length is 2. C0 80 decodes to 0, below min, and is rejected as overlong.
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string returns 0, so Quote shows its lead byte as \x.
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

// Code points past ASCII that print nothing visible or reorder the line;
// they are escaped so a quoted value shows what it really holds.
bool IsInvisible(char32_t c) {
  // Only code points of two or more bytes reach this check. ASCII control bytes are escaped by
  // Quote's switch.
  return (c >= 0x80 && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

// Writes exactly `digits` hex digits, most significant first and zero-padded: v = 0x1f with 4
// digits gives "001f".
void AppendHex(std::string* out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

// Example: a, tab, b, then byte 0xFF quotes as "a\tb\xff" inside double quotes.
std::string Quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  while (!value.empty()) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(value, &cp);
    if (len == 0) {  // not UTF-8: show the byte
      out += "\\x";
      AppendHex(&out, static_cast<unsigned char>(value[0]), 2);
      value.remove_prefix(1);
      continue;
    }
    if (len > 1) {
      if (!IsInvisible(cp)) {
        out.append(value.substr(0, len));
      } else if (cp <= 0xFFFF) {
        out += "\\u";
        AppendHex(&out, cp, 4);
      } else {
        out += "\\U";
        AppendHex(&out, cp, 8);
      }
      value.remove_prefix(len);
      continue;
    }
    const char c = value[0];
    value.remove_prefix(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Other ASCII control bytes and DEL become two hex digits, for example ESC as \x1b.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += "\\x";
          AppendHex(&out, static_cast<unsigned char>(c), 2);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::add(std::string name, Flag flag) {
  // Parse strips the leading dashes and splits at '=', so such a name could never be matched. Bad
  // and repeated names end the process at once.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    std::fprintf(stderr, "flag %s: bad name\n", Quote(name).c_str());
    std::abort();
  }
  if (!flags_.emplace(name, std::move(flag)).second) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
}

// The default is stored before parsing, so the variable holds it even when the flag is never
// given.
void FlagSet::String(std::string* var, std::string name, std::string value, std::string usage) {
  *var = value;
  add(std::move(name), Flag{var, std::move(usage), std::move(value)});
}

void FlagSet::Int64(std::int64_t* var, std::string name, std::int64_t value, std::string usage) {
  *var = value;
  add(std::move(name), Flag{var, std::move(usage), std::to_string(value)});
}

void FlagSet::Uint64(std::uint64_t* var, std::string name, std::uint64_t value, std::string usage) {
  *var = value;
  add(std::move(name), Flag{var, std::move(usage), std::to_string(value)});
}

void FlagSet::Bool(bool* var, std::string name, bool value, std::string usage) {
  *var = value;
  add(std::move(name), Flag{var, std::move(usage), value ? "true" : "false"});
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  const auto error = [](std::string message) {
    return Outcome{Outcome::kError, std::move(message)};
  };
  // State from an earlier Parse is cleared, so a second call starts fresh.
  rest_.clear();
  stoppedAtWord_ = false;
  given_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The word, "" or "-" is not consumed and stays first in rest_. stoppedAtWord_ is false only
    // for a lone "-".
    if (arg.size() < 2 || arg[0] != '-') {  // a word, "" or a lone "-"
      stoppedAtWord_ = arg != "-";
      break;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects "---x", "-=x" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string_view value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h give kHelp only when no flag of that name is defined.
      if (name == "help" || name == "h") return Outcome{Outcome::kHelp, ""};
      return error("flag provided but not defined: -" + std::string(name));
    }
    // A boolean never takes the next argument: in "-v false", v becomes true and "false" stops
    // parsing as a word.
    if (auto* b = std::get_if<bool*>(&it->second.var)) {
      if (!hasValue) {
        **b = true;
      } else if (!ParseBool(value, *b)) {
        return error("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                     ": parse error");
      }
      given_.emplace(name);
      continue;
    }
    // Other kinds take the next argument even when it starts with '-', so "-n -5" sets n to -5.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return error("flag needs an argument: -" + std::string(name));

    NumError bad = NumError::kNone;
    if (auto* s = std::get_if<std::string*>(&it->second.var)) {
      **s = std::string(value);
    } else if (auto* n = std::get_if<std::int64_t*>(&it->second.var)) {
      // The parsers write only on success, so on an error the variable keeps its earlier value.
      bad = ParseInt64(value, *n);
    } else {
      bad = ParseUint64(value, std::get<std::uint64_t*>(it->second.var));
    }
    if (bad != NumError::kNone) {
      return error("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                   NumErrorText(bad));
    }
    // A flag given twice keeps its last value and is recorded once.
    given_.emplace(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome{Outcome::kOk, ""};
}

// A help request prints the usage and exits 0. An error prints the message, then the usage, and
// exits 2.
void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  const Outcome outcome = Parse(args);
  if (outcome.kind == Outcome::kOk) return;
  std::string text;
  if (outcome.kind == Outcome::kError) text = outcome.message + "\n";
  text += Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(outcome.kind == Outcome::kError ? 2 : 0);
}

// Reports the variables' current values, not the defaults, so after Parse it shows the settings in
// force.
std::vector<std::pair<std::string, std::string>> FlagSet::Values() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(flags_.size());
  for (const auto& [name, flag] : flags_) {
    std::string text;
    if (auto* s = std::get_if<std::string*>(&flag.var)) {
      text = **s;
    } else if (auto* n = std::get_if<std::int64_t*>(&flag.var)) {
      text = std::to_string(**n);
    } else if (auto* b = std::get_if<bool*>(&flag.var)) {
      text = **b ? "true" : "false";
    } else {
      text = std::to_string(*std::get<std::uint64_t*>(flag.var));
    }
    out.emplace_back(name, std::move(text));
  }
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    const bool isString = std::holds_alternative<std::string*>(flag.var);
    const bool isBool = std::holds_alternative<bool*>(flag.var);
    out += "  -" + name;
    if (isBool) {
      // No kind word: a one-letter switch keeps its text on the same line.
      out += name.size() == 1 ? "\t" : "\n    \t";
    } else {
      out += isString                                          ? " string"
             : std::holds_alternative<std::int64_t*>(flag.var) ? " int"
                                                               : " uint";
      out += "\n    \t";
    }
    out += flag.usage;
    // A default is shown only when it is not the kind's zero text: "" for strings, "false" for
    // booleans, "0" for numbers. Only strings are quoted.
    if (isString && !flag.defValue.empty()) {
      out += " (default " + Quote(flag.defValue) + ")";
    } else if (isBool ? flag.defValue != "false" : !isString && flag.defValue != "0") {
      out += " (default " + flag.defValue + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace flags
