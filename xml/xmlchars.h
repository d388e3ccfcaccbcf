// xmlchars.h: the character rules the tokenizer checks: UTF-8, the XML
// character range, names and references. Used by xmltok.cc only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xmltok {

// Decodes one UTF-8 sequence at [p, e), p < e. Returns its length (1 to 4)
// and sets *cp, or returns 0 for an invalid, overlong, surrogate or
// truncated sequence.
int DecodeUtf8(const unsigned char* p, const unsigned char* e, std::uint32_t* cp);

// Writes cp (a valid code point) as UTF-8 at out; returns the byte count.
int EncodeUtf8(std::uint32_t cp, char* out);

// Char ::= #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF]
inline bool IsXmlChar(std::uint32_t cp) {
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  return cp <= 0xD7FF || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The length of the XML Name that starts at [p, e), or 0 when none does.
std::size_t ScanName(const char* p, const char* e);

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The outcome of checking a run of characters.
struct CharScan {
  enum Fault : std::uint8_t { kNone, kBadUtf8, kBadChar, kCdataEnd };
  Fault fault = kNone;
  std::size_t at = 0;      // offset of the fault
  std::uint32_t cp = 0;    // the character, for kBadChar
  bool amp = false;        // an '&' was seen
  bool cr = false;         // a carriage return was seen
};

// Checks that [b, b + n) is valid UTF-8 made of XML characters, stopping at
// the first fault. With cdataEnd, "]]>" is a fault too (character data may
// not hold it).
CharScan ScanChars(const char* b, std::size_t n, bool cdataEnd);

// Reads the reference that starts with the '&' at p, within [p, e).
// Returns its length up to and including the ';' and sets *cp, or returns 0
// when it is not one of the five predefined entities or a numeric reference
// to an XML character; *bad then holds the reference as written, for the
// error message.
std::size_t ReadReference(const char* p, const char* e, std::uint32_t* cp, std::string* bad);

}  // namespace xmltok
