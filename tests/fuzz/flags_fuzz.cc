// The option parser, with the program's own option table. The input is split
// at NUL bytes into arguments. Checked: a parse that succeeds gives values
// that read back the same when written out again; an integer value is taken
// exactly when it is a number of its option's kind and width, with the value
// a plain reference parser gives; quoting a value in a message shows only
// printable text and unquotes to the value.
#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "flags/flags.h"
#include "jsoncheck.h"
#include "options.h"

using namespace searchbench;  // the program's library

namespace {

using flags::FlagSet;
using fuzzcheck::Fail;

// --- integers, read the plain way -------------------------------------------

enum class Num { kOk, kSyntax, kRange };

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Sign (signed kinds only), base prefix 0x 0o 0b or a leading 0, digits of
// the base, underscores each with a digit (or the prefix) right before and
// a digit right after. Syntax before range.
Num RefParse(std::string_view s, bool isSigned, std::uint64_t* magnitude, bool* negative) {
  *negative = false;
  // A sign is taken only for the signed kind; for the unsigned kind a leading + or - reaches
  // DigitValue as 99 and ends as a syntax error, so "-1" for -n is a parse error, not a range
  // error.
  if (isSigned && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    *negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Num::kSyntax;
  int base = 10;
  bool prefix = false;
  if (s[0] == '0') {
    // The prefix letter counts only when at least one character follows it, and | 0x20 folds X, O
    // and B to lower case; "0x" alone is read as octal 0 followed by 'x', which is a syntax error.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefix = true;
    } else {
      // With a plain leading zero, "0" reads as 0, "017" as 15 and "09" is a syntax error, since 9
      // is not below 8.
      base = 8;  // the 0 stays, as a digit
    }
  }
  // Decides only which neighbours may stand beside an underscore: any decimal digit qualifies,
  // even one too large for the base, so "0b1_5" fails at the 5 as a syntax error rather than at
  // the underscore.
  const auto digitLike = [&](char c) {
    return (c >= '0' && c <= '9') || (base == 16 && DigitValue(c) < 16);
  };
  unsigned __int128 v = 0;
  bool any = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // An underscore in first place is allowed only straight after a prefix: "0x_f" passes, "_1"
      // fails; a trailing underscore or "__" fails because the next character is not digit-like.
      const bool before = i == 0 ? prefix : digitLike(s[i - 1]);
      const bool after = i + 1 < s.size() && digitLike(s[i + 1]);
      if (!before || !after) return Num::kSyntax;
      continue;
    }
    const int d = DigitValue(s[i]);
    if (d >= base) return Num::kSyntax;
    any = true;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // The value stops growing at 2^64, which exceeds every limit, so very long numbers cannot
    // overflow 128 bits; the loop still runs on, so a bad character later in the text gives
    // kSyntax, not kRange.
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
  }
  if (!any) return Num::kSyntax;
  // Signed negatives may reach 2^63, so -9223372036854775808 is accepted, while
  // +9223372036854775808 is out of range.
  const unsigned __int128 limit = !isSigned   ? (static_cast<unsigned __int128>(1) << 64) - 1
                                  : *negative ? static_cast<unsigned __int128>(1) << 63
                                              : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (v > limit) return Num::kRange;
  *magnitude = static_cast<std::uint64_t>(v);
  return Num::kOk;
}

void CheckInteger(const std::string& value) {
  // Each argument is tried as the value of a signed option (-c) and of an unsigned one (-n), each
  // time with a fresh FlagSet and Settings so the two runs share nothing.
  for (const bool isSigned : {true, false}) {
    Settings v;
    FlagSet fs("searchbench");
    RegisterOptions(fs, v);
    const std::string name = isSigned ? "c" : "n";
    const FlagSet::Outcome got = fs.Parse({"-" + name, value});
    std::uint64_t m = 0;
    bool negative = false;
    const Num want = RefParse(value, isSigned, &m, &negative);
    if (want == Num::kOk) {
      if (got.kind != FlagSet::Outcome::kOk) Fail("a number is refused", value);
      // The negative magnitude is negated in unsigned arithmetic and then cast, so m = 2^63
      // becomes INT64_MIN without signed overflow.
      const bool same = isSigned ? v.concurrency == (negative ? static_cast<std::int64_t>(0 - m)
                                                    : static_cast<std::int64_t>(m))
                                 : v.maxCount == m;
      if (!same) Fail("a number reads as another value", value);
      continue;
    }
    // The whole error text is fixed, with the kind of fault taken from the reference:
    // "18446744073709551616" for -n gives "value out of range".
    const std::string message = "invalid value " + flags::Quote(value) + " for flag -" + name +
                                ": " + (want == Num::kRange ? "value out of range" : "parse error");
    if (got.kind != FlagSet::Outcome::kError || got.message != message) {
      Fail(("want: " + message + "\n  got: " + got.message).c_str(), value);
    }
  }
}

// --- quoting ---------------------------------------------------------------

int HexValue(char c) {
  // Only lower-case hex digits are accepted, so an escape written with upper-case digits fails at
  // the digit loop below.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Encodes by range, for example 0xE9 as C3 A9; callers pass only values up to 0x10FFFF outside the
// surrogates.
void AppendUtf8(std::string* out, std::uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void CheckQuote(const std::string& value) {
  const std::string q = flags::Quote(value);
  if (!fuzzcheck::ValidUtf8(q)) Fail("quoted text is not valid UTF-8", q);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') Fail("quoted text not in quotes", q);
  std::string back;
  // The loop walks the text between the outer quotes; since q is already known to be valid UTF-8,
  // Utf8At gives a length of at least 1.
  for (std::size_t i = 1; i + 1 < q.size();) {
    std::uint32_t cp;
    const std::size_t n = fuzzcheck::Utf8At(q, i, &cp);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      Fail("quoted text shows an invisible character as it is", q);
    }
    if (cp == '"') Fail("quote inside quoted text", q);
    if (cp != '\\') {
      back.append(q, i, n);
      i += n;
      continue;
    }
    // The escape letter must be followed by at least the closing quote: for q = "\" (three bytes),
    // i = 1 and the check fails.
    if (i + 2 >= q.size()) Fail("escape cut off", q);
    const char e = q[i + 1];
    // kSimple and kMeans are parallel tables: the escape letter at position k stands for the byte
    // at position k.
    static constexpr std::string_view kSimple = "\"\\abfnrtv";
    static constexpr std::string_view kMeans = "\"\\\a\b\f\n\r\t\v";
    if (const std::size_t k = kSimple.find(e); k != std::string_view::npos) {
      back.push_back(kMeans[k]);
      i += 2;
      continue;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    // The hex digits and the closing quote must all fit before the end of q.
    if (digits == 0 || i + 2 + digits >= q.size()) Fail("unknown escape", q);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int h = HexValue(q[i + 2 + k]);
      if (h < 0) Fail("escape without lower-case hex digits", q);
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    if (e == 'x') {
      // \x stands for a single raw byte, which is how bytes that are not valid UTF-8 come back
      // unchanged.
      back.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) Fail("escape of no character", q);
      AppendUtf8(&back, v);
    }
    i += 2 + digits;
  }
  if (back != value) Fail("quoted text does not unquote to the value", value);
}

// --- the whole command line -------------------------------------------------

// Every option written out as "-name=value", then "--" and one argument.
std::vector<std::string> WrittenOut(const FlagSet& fs) {
  std::vector<std::string> out;
  // The written-out form holds one "-name=value" per entry of Values(), so a second parse of it
  // must rebuild the same Settings.
  for (const auto& [name, value] : fs.Values()) out.push_back("-" + name + "=" + value);
  out.push_back("--");
  // "-rest" follows "--", so it must be the only argument left over, as checked after the second
  // parse.
  out.push_back("-rest");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Each NUL ends an argument, so k NULs give k+1 arguments; empty input gives one empty argument,
  // and a final NUL gives a final empty one.
  for (;;) {
    const std::size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  Settings v;
  FlagSet fs("searchbench");
  RegisterOptions(fs, v);
  const FlagSet::Outcome outcome = fs.Parse(args);
  switch (outcome.kind) {
    case FlagSet::Outcome::kHelp:
      break;
    case FlagSet::Outcome::kError: {
      // An error is accepted only when its message begins with one of these prefixes.
      static constexpr std::string_view kStarts[] = {
          "bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -",
          "invalid value \"", "invalid boolean value \""};
      bool known = false;
      for (std::string_view s : kStarts) known |= outcome.message.starts_with(s);
      if (!known) Fail("unknown message", outcome.message);
      break;
    }
    case FlagSet::Outcome::kOk: {
      const std::vector<std::string>& rest = fs.Args();
      // The leftover arguments must be exactly the last rest.size() arguments of the input, in the
      // same order.
      if (rest.size() > args.size() ||
          !std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size()))) {
        Fail("the arguments left are not the tail of the command line");
      }
      // Only a "--" lets an argument of option form stay unparsed.
      if (!rest.empty() && rest.front().size() >= 2 && rest.front()[0] == '-' &&
          (args.size() == rest.size() || args[args.size() - rest.size() - 1] != "--")) {
        Fail("parsing stopped at an option", rest.front());
      }
      Settings again;
      FlagSet fs2("searchbench");
      RegisterOptions(fs2, again);
      // A fresh FlagSet and Settings read the written-out values, so nothing from the first parse
      // can carry over.
      const FlagSet::Outcome o2 = fs2.Parse(WrittenOut(fs));
      if (o2.kind != FlagSet::Outcome::kOk || !(again == v)) {
        Fail("values written out do not read back", o2.message);
      }
      if (fs2.Args() != std::vector<std::string>{"-rest"}) Fail("-- not consumed");
      break;
    }
  }
  // The usage text is always whole.
  if (!fs.Usage().starts_with("Usage of searchbench:\n  -a string\n")) Fail("usage text head");

  // At most the first four arguments are checked, and integers only for values of at most 80
  // bytes, which bounds the extra parses made for each input.
  for (std::size_t i = 0; i < args.size() && i < 4; ++i) {
    CheckQuote(args[i]);
    if (args[i].size() <= 80) CheckInteger(args[i]);
  }
  return 0;
}
