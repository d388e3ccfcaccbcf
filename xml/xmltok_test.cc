/*
 * Checks the XML tokenizer by turning each input's tokens into a short word apiece and comparing
 * the joined words, plus the sticky error if one occurs, with an expected string. Each case reads
 * from a StringSource through a Tokenizer, and RunCases repeats it at several block sizes so
 * tokens straddle block ends at every offset. Other tests drive the Tokenizer directly. They check
 * text that arrives in pieces flagged by more, that SkipContent agrees with plain reading, the
 * TextAndEndTagsOnly mode, line counting, the markup length limit, that a token stays readable
 * while the next is read, and read failures from the source.
 */
#include "xml/xmltok.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace xmltok {
namespace {

// Every case runs with these block sizes, so tokens cross block ends in every
// possible place; the tokens must not change.
constexpr std::size_t kBlockSizes[] = {1, 2, 3, 7, 64, Tokenizer::kDefaultBlockSize};

// A token as one word: S(start) E(end) T(text) C(cdata) !(comment)
// ?(target|text) D(directive); a prefixed tag name shows as prefix|name.
std::string Word(const Token& t) {
  // A prefixed name is joined with a bar, so prefix "x" and name "title" give "x|title" and print
  // as S(x|title); an empty prefix leaves the bare name.
  std::string name =
      t.prefix.empty() ? std::string(t.name) : std::string(t.prefix) + "|" + std::string(t.name);
  switch (t.kind) {
    case TokenKind::kStartTag:
      return "S(" + name + ")";
    case TokenKind::kEndTag:
      return "E(" + name + ")";
    case TokenKind::kText:
      // CDATA and plain text share kText and differ only by the cdata flag. Plain text is printed
      // as the tokenizer decoded it, so "A &amp; B" shows as T(A & B).
      return (t.cdata ? "C(" : "T(") + std::string(t.text) + ")";
    case TokenKind::kComment:
      return "!(" + std::string(t.text) + ")";
    case TokenKind::kProcInst:
      // A processing instruction's target is carried in the name fields, so "<?p q?>" prints as
      // ?(p|q).
      return "?(" + name + "|" + std::string(t.text) + ")";
    case TokenKind::kDirective:
      return "D(" + std::string(t.text) + ")";
  }
  // Reached only for a kind value outside the six cases above.
  return "?";
}

// The error of tok, once it has failed, as the tests show it.
std::string ErrorWords(Tokenizer* tok) {
  // Precondition: tok has already failed. Calling Next once more must still return false, which
  // checks that the error stays set before it is formatted.
  Token again;
  EXPECT_FALSE(tok->Next(&again)) << "an error must stick";
  return "error line " + std::to_string(tok->Err().line) + ": " + tok->Err().message;
}

// The tokens of input, one word each, or the error after them.
std::string Tokens(std::string_view input, std::size_t blockSize) {
  StringSource src(input);
  // blockSize sets how many bytes the tokenizer is handed per read, which decides where block ends
  // cut the input.
  Tokenizer tok(&src, blockSize);
  Token t;
  std::string out;
  while (tok.Next(&t)) {
    // Words are separated by one space with none leading, so empty input yields the empty string.
    if (!out.empty()) out += ' ';
    out += Word(t);
  }
  // The error goes after whatever tokens came before it, since the expected strings list the
  // tokens read up to the fault as well.
  if (tok.Failed()) {
    if (!out.empty()) out += ' ';
    out += ErrorWords(&tok);
  }
  return out;
}

// One table row: a label for failure traces, the input bytes, and the expected words with the
// error if any.
struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// Every case runs once for each size in kBlockSizes, and SCOPED_TRACE names the case and size in
// any failure message. A case passes only if the result is the same at every size.
void RunCases(const Case* cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t block : kBlockSizes) {
      SCOPED_TRACE(testing::Message() << cases[i].name << ", block " << block);
      EXPECT_EQ(Tokens(cases[i].input, block), cases[i].want);
    }
  }
}

// Well-formed inputs; entities and character references are decoded, CR LF and lone CR become LF,
// attributes produce no words, and a self-closing tag gives a start and an end token.
TEST(Tokenizer, ReadsRawTokens) {
  const Case kCases[] = {
      {"article", "<doc><title>A &amp; B</title></doc>",
       "S(doc) S(title) T(A & B) E(title) E(doc)"},
      {"entities and references",
       "<a>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#xe9;&#233;&#x1F600;&#x10FFFF;</a>",
       "S(a) T(<>&'\"ABéé😀\U0010FFFF) E(a)"},
      {"line ends", "<a>x\r\ny\rz\r</a>\r\n", "S(a) T(x\ny\nz\n) E(a) T(\n)"},
      {"character reference to CR stays", "<a>&#13;&#10;</a>", "S(a) T(\r\n) E(a)"},
      {"cdata is its own chunk", "<a>x<![CDATA[<b>&amp;]]>y</a>",
       "S(a) T(x) C(<b>&amp;) T(y) E(a)"},
      {"cdata line ends", "<a><![CDATA[1\r\n2]]]]></a>", "S(a) C(1\n2]]) E(a)"},
      {"empty cdata", "<a><![CDATA[]]></a>", "S(a) C() E(a)"},
      {"markup ends a chunk", "<a>x<!-- c -->y<?p q?>z<b/>w</a>",
       "S(a) T(x) !( c ) T(y) ?(p|q) T(z) S(b) E(b) T(w) E(a)"},
      {"no end tag matching", "<a><b></a></c>", "S(a) S(b) E(a) E(c)"},
      {"local names", "<x:title>t</x:title><a:b:c/><:a/><a:/><xmlns:x/>",
       "S(x|title) T(t) E(x|title) S(a:b:c) E(a:b:c) S(:a) E(:a) S(a:) E(a:) S(xmlns|x) "
       "E(xmlns|x)"},
      {"long names",
       "<a-very-long_name.with:colon-and-digits0123456789 an-attribute-name-this-long='v'>"
       "</abcdefghijklmnopqrstuvwxyz\xC3\xA9\xE6\x97\xA5>",
       "S(a-very-long_name.with|colon-and-digits0123456789) "
       "E(abcdefghijklmnopqrstuvwxyz\xC3\xA9\xE6\x97\xA5)"},
      {"attributes", "<x a=\"1\" b = '2' c=\"&amp;&#60;'\" d='\"'/>", "S(x) E(x)"},
      {"white space in tags", "<a\n\tb='1'\r\n></a\n>", "S(a) E(a)"},
      {"text at the end of input", "<a>tail", "S(a) T(tail)"},
      {"only text", "just text", "T(just text)"},
      {"empty input", "", ""},
      {"byte-order mark", "\xEF\xBB\xBF<a/>", "S(a) E(a)"},
      {"mark not at the start is text", "<a>\xEF\xBB\xBF</a>", "S(a) T(\xEF\xBB\xBF) E(a)"},
      {"non-ASCII text and names", "<été>café 日本\x7F</été>", "S(été) T(café 日本\x7F) E(été)"},
      {"escaped cdata end in text", "<a>]]&gt; ]] ></a>", "S(a) T(]]> ]] >) E(a)"},
      {"xml declaration", "<?xml version=\"1.0\" encoding='Utf-8' standalone=\"yes\" ?><a/>",
       "?(xml|version=\"1.0\" encoding='Utf-8' standalone=\"yes\" ) S(a) E(a)"},
      {"declaration without encoding", "\xEF\xBB\xBF<?xml version='1.0'?>\n<a/>",
       "?(xml|version='1.0') T(\n) S(a) E(a)"},
      {"other processing instruction", "<a><?xml-stylesheet href=\"s\"?></a>",
       "S(a) ?(xml-stylesheet|href=\"s\") E(a)"},
      {"doctype with internal subset",
       "<!DOCTYPE feed [<!ENTITY x \"a>b\"> <!-- > --> <!ELEMENT a ANY>]><a/>",
       "D(DOCTYPE feed [<!ENTITY x \"a>b\"> <!-- > --> <!ELEMENT a ANY>]) S(a) E(a)"},
      {"comment", "<!---->x<!-- a - b -->", "!() T(x) !( a - b )"},
  };
  RunCases(kCases, std::size(kCases));
}

// Malformed inputs; each expected string holds the tokens read before the fault, then the line of
// the fault counted from the raw line ends.
TEST(Tokenizer, RefusesBadInput) {
  const Case kCases[] = {
      {"eof in tag", "<a>\n<b", "S(a) T(\n) error line 2: unexpected end of input"},
      {"eof after <", "<a><", "S(a) error line 1: unexpected end of input"},
      {"eof in end tag", "<a></a", "S(a) error line 1: unexpected end of input"},
      {"eof in attribute", "<a b=\"x", "error line 1: unexpected end of input"},
      {"eof in comment", "<a>\n<!-- x\n", "S(a) T(\n) error line 3: unexpected end of input"},
      {"eof in cdata", "<a><![CDATA[x]]", "S(a) error line 1: unexpected end of input"},
      {"eof in processing instruction", "<?p x?", "error line 1: unexpected end of input"},
      {"eof in directive", "<!DOCTYPE a [<!ENTITY x 'y'>", "error line 1: unexpected end of input"},
      {"unknown entity", "<a>&foo;</a>", "S(a) error line 1: invalid character entity &foo;"},
      {"bare ampersand", "<a>\nfish & chips</a>",
       "S(a) error line 2: invalid character entity & (no semicolon)"},
      {"entity without semicolon", "<a>&amp</a>",
       "S(a) error line 1: invalid character entity &amp (no semicolon)"},
      {"reference to NUL", "<a>&#0;</a>", "S(a) error line 1: invalid character entity &#0;"},
      {"reference to a surrogate", "<a>&#xD800;</a>",
       "S(a) error line 1: invalid character entity &#xD800;"},
      {"reference out of range", "<a>&#x110000;</a>",
       "S(a) error line 1: invalid character entity &#x110000;"},
      {"empty reference", "<a>&#x;</a>", "S(a) error line 1: invalid character entity &#x;"},
      {"entity in attribute", "<a b='&nbsp;'/>", "error line 1: invalid character entity &nbsp;"},
      {"invalid byte", "<a>\xFF</a>", "S(a) error line 1: invalid UTF-8"},
      {"truncated sequence", "<a>\xC3</a>", "S(a) error line 1: invalid UTF-8"},
      {"overlong form", "<a>\xC0\xAF</a>", "S(a) error line 1: invalid UTF-8"},
      {"encoded surrogate", "<a>\xED\xA0\x80</a>", "S(a) error line 1: invalid UTF-8"},
      {"bad byte in a name", "<a\xFF/>", "error line 1: invalid UTF-8"},
      {"bad byte in a comment", "<!-- \xFE -->", "error line 1: invalid UTF-8"},
      {"control character", "<a>\x01</a>", "S(a) error line 1: illegal character code U+0001"},
      {"NUL", std::string("<a>\0</a>", 8), "S(a) error line 1: illegal character code U+0000"},
      {"U+FFFE", "<a>\xEF\xBF\xBE</a>", "S(a) error line 1: illegal character code U+FFFE"},
      {"control character in attribute", "<a b='\x1F'/>",
       "error line 1: illegal character code U+001F"},
      {"version 1.1", "<?xml version=\"1.1\"?><a/>",
       "error line 1: unsupported XML version \"1.1\""},
      {"other encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
       "error line 1: unsupported encoding \"ISO-8859-1\"; only UTF-8 is read"},
      {"declaration without version", "<?xml encoding=\"UTF-8\"?>",
       "error line 1: malformed XML declaration: version missing"},
      {"declaration out of order", "<?xml version='1.0' standalone='no' encoding='UTF-8'?>",
       "error line 1: malformed XML declaration"},
      {"declaration not first", "<a/><?xml version=\"1.0\"?>",
       "S(a) E(a) error line 1: XML declaration allowed only at the start of the input"},
      {"declaration after white space", "\n<?xml version=\"1.0\"?>",
       "T(\n) error line 2: XML declaration allowed only at the start of the input"},
      {"cdata end in text", "<a>x]]>y</a>",
       "S(a) error line 1: unescaped ]]> not in CDATA section"},
      {"repeated attribute", "<a b=\"1\" b=\"2\">",
       "error line 1: attribute b repeated in element"},
      {"unquoted attribute", "<a b=1>", "error line 1: expected quoted attribute value"},
      {"attribute without value", "<a b>", "error line 1: expected = after attribute name"},
      {"< in attribute", "<a b=\"x<y\">", "error line 1: unescaped < inside quoted string"},
      {"< in tag", "<a <b>", "error line 1: unexpected < in element"},
      {"no space between attributes", "<a x=\"1\"y=\"2\">",
       "error line 1: expected white space before attribute"},
      {"space after <", "< a>", "error line 1: expected element name after <"},
      {"bad byte after a long name", "<abcdefghijklmnopq!>",
       "error line 1: expected white space before attribute"},
      {"invalid UTF-8 after a long name", "<abcdefghijklmnopq\xC3(>",
       "error line 1: invalid UTF-8"},
      {"digit starts a name", "<1a>", "error line 1: expected element name after <"},
      {"slash inside a tag", "<a / >", "error line 1: expected /> in element"},
      {"junk in end tag", "<a>\n\n</a b>", "S(a) T(\n\n) error line 3: expected > to end element"},
      {"empty end tag", "</>", "error line 1: expected element name after </"},
      {"double dash in comment", "<!-- a -- b -->",
       "error line 1: invalid sequence \"--\" not allowed in comments"},
      {"comment ending in dash", "<!-- a --->",
       "error line 1: invalid sequence \"--\" not allowed in comments"},
      {"half a comment start", "<!-x>", "error line 1: invalid comment: expected <!--"},
      {"other <![ section", "<![INCLUDE[x]]>",
       "error line 1: invalid <![ section: expected <![CDATA["},
      {"empty directive", "<!>", "error line 1: invalid declaration: expected <!DOCTYPE"},
      {"other declaration", "<a><!nchor>x</a>",
       "S(a) error line 1: invalid declaration: expected <!DOCTYPE"},
      {"lower-case doctype", "<!doctype a>",
       "error line 1: invalid declaration: expected <!DOCTYPE"},
      {"eof in doctype keyword", "<!DOCT", "error line 1: unexpected end of input"},
      {"processing instruction without target", "<? x?>",
       "error line 1: expected target name after <?"},
      {"CR LF lines count once", "\r\n\r\n<", "T(\n\n) error line 3: unexpected end of input"},
      {"lone CR lines count", "\r\r<", "T(\n\n) error line 3: unexpected end of input"},
  };
  RunCases(kCases, std::size(kCases));
}

// Found by fuzzing: a character cut off by the end of a block must be read
// whole before a name ends at it or a fault is reported for it.
TEST(Tokenizer, CharactersCutByTheBlockEnd) {
  // Multi-byte characters placed where small blocks cut them; names must come out whole and the
  // fault must be the one the whole character causes.
  const Case kCases[] = {
      {"non-ASCII element name", "<tit\xC3\xA9 a='1'>x</tit\xC3\xA9>",
       "S(tit\xC3\xA9) T(x) E(tit\xC3\xA9)"},
      {"non-ASCII attribute name",
       "<a b\xE2\x82\xAC"
       "c='1'/>",
       "S(a) E(a)"},
      {"non-ASCII name start", "<\xF0\x90\x80\x80/>", "S(\xF0\x90\x80\x80) E(\xF0\x90\x80\x80)"},
      {"space that is no XML space", "<doc><tit\xE2\x80\x83<bad &title></doc>",
       "S(doc) error line 1: expected white space before attribute"},
      {"declaration name not ASCII", "<!\xC3\xA9>",
       "error line 1: invalid declaration: expected <!DOCTYPE"},
  };
  RunCases(kCases, std::size(kCases));
}

// A start tag with one short attribute value takes a way of its own when the
// buffer holds 16 bytes past the attribute name: padded so that it does, each
// must read as the general way reads it.
TEST(Tokenizer, OneAttributeStartTags) {
  // Enough bytes to keep 16 in view after any attribute name below; the element is closed so the
  // pad alone adds no fault.
  const std::string pad = "<p>a text to keep sixteen bytes in view</p>";
  const std::string s = "S(p) T(a text to keep sixteen bytes in view) E(p)";
  // The cases cover both quote kinds, values of 15 and 16 bytes, references, and faults inside the
  // value. Each fault must give the same message the general path gives, and a second attribute or
  // a repeat must leave the short path.
  const Case kCases[] = {
      {"plain", "<sublink linktype=\"nav\">" + pad, "S(sublink) " + s},
      {"single quotes", "<a k='v'>" + pad, "S(a) " + s},
      {"empty value", "<a k=\"\">" + pad, "S(a) " + s},
      {"value of 15 bytes", "<a k=\"0123456789abcde\">" + pad, "S(a) " + s},
      {"value of 16 bytes", "<a k=\"0123456789abcdef\">" + pad, "S(a) " + s},
      {"prefixed names", "<x:a y:k=\"v\">" + pad, "S(x|a) " + s},
      {"other quote inside", "<a k=\"it's\">" + pad, "S(a) " + s},
      {"reference", "<a k=\"1&amp;2\">" + pad, "S(a) " + s},
      {"self-closing", "<a k=\"v\"/>" + pad, "S(a) E(a) " + s},
      {"space before >", "<a k=\"v\" >" + pad, "S(a) " + s},
      {"two attributes", "<a k=\"v\" l=\"w\">" + pad, "S(a) " + s},
      {"repeated", "<a k=\"v\" k=\"w\">" + pad, "error line 1: attribute k repeated in element"},
      {"no space after value", "<a k=\"v\"x>" + pad,
       "error line 1: expected white space before attribute"},
      {"< in value", "<a k=\"n<v\">" + pad, "error line 1: unescaped < inside quoted string"},
      {"> in value", "<a k=\"n>v\">" + pad, "S(a) " + s},
      {"unknown entity", "<a k=\"&x;\">" + pad, "error line 1: invalid character entity &x;"},
      {"control character", "<a k=\"n\x01v\">" + pad,
       "error line 1: illegal character code U+0001"},
      {"bad UTF-8", "<a k=\"n\xFFv\">" + pad, "error line 1: invalid UTF-8"},
      {"unquoted", "<a k=v>" + pad, "error line 1: expected quoted attribute value"},
      {"unclosed value", "<a k=\"v>" + pad, "error line 1: unescaped < inside quoted string"},
      {"line end in value", "<a k=\"1\n2\">\n" + pad, "S(a) T(\n) " + s},
  };
  RunCases(kCases, std::size(kCases));
}

// What a reader sees that keeps only what lies in doc and title elements,
// as the loader does: the tokens there (a doc or title inside dropped
// content included), the count of end tags read in dropped content before
// each, and the error. With skip it lets SkipContent pass over dropped
// content; that must change nothing it sees.
std::string KeptTokens(std::string_view input, std::size_t blockSize, bool skip) {
  StringSource src(input);
  Tokenizer tok(&src, blockSize);
  const NameSet kept{"doc", "title"};
  // A run is a stretch of nested open elements that are all kept or all dropped; count is how many
  // of its start tags are still open.
  struct Run {
    bool kept;
    std::uint64_t count;
  };
  std::vector<Run> open;
  // Content is dropped when the innermost open run is a dropped one; at the top level nothing is
  // dropped.
  auto dropping = [&] { return !open.empty() && !open.back().kept; };
  std::uint64_t droppedEnds = 0;
  std::string out;
  Token t;
  while (tok.Next(&t)) {
    const bool keptTag = t.kind == TokenKind::kStartTag && kept.Has(t.name);
    // Inside dropped content only kept start tags and end tags with a kept name are printed; other
    // end tags are only counted, and other tokens vanish.
    if (dropping() && !keptTag && !(t.kind == TokenKind::kEndTag && kept.Has(t.name))) {
      if (t.kind == TokenKind::kEndTag) ++droppedEnds;
    } else {
      // Before each printed token, "~n " records the n end tags passed in dropped content since
      // the last printed token.
      if (droppedEnds != 0) out += "~" + std::to_string(droppedEnds) + " ";
      droppedEnds = 0;
      out += Word(t) + " ";
    }
    if (t.kind == TokenKind::kStartTag) {
      // Consecutive start tags of the same keptness share one run, so <links><a> inside a kept doc
      // become one dropped run with count 2.
      if (!open.empty() && open.back().kept == keptTag) {
        ++open.back().count;
      } else {
        open.push_back({keptTag, 1});
      }
    } else if (t.kind == TokenKind::kEndTag && !open.empty() && --open.back().count == 0) {
      open.pop_back();
    }
    // SkipContent is handed the innermost dropped run's count by pointer, and its return is added
    // to the same tally the plain loop keeps. The strings with and without skip must therefore be
    // equal.
    if (skip && dropping()) droppedEnds += tok.SkipContent(&open.back().count, kept);
  }
  if (droppedEnds != 0) out += "~" + std::to_string(droppedEnds) + " ";
  if (tok.Failed()) out += ErrorWords(&tok);
  return out;
}

TEST(Tokenizer, SkipContentChangesNothingSeen) {
  // Each piece stands among plain sublinks, on a line of its own, inside the
  // dropped links of a document: what SkipContent passes over, what it must
  // stop at, and faults whose line must still be right.
  std::string sublinks;
  for (int i = 0; i < 4; ++i) {
    sublinks += "<sublink linktype=\"nav\"><anchor>Early life</anchor>"
                "<link>https://en.wikipedia.org/wiki/A_B#Early_life</link></sublink>\n";
  }
  // Long enough that a name, a value or a text spans many of the smaller blocks below.
  const std::string longName(70, 'n'), longText(300, 'x');
  // References that end a window at every offset, each followed by markup.
  std::string refsAcrossWindows;
  // Padding of 0 to 6 z's moves each four-byte character reference to a different offset. The
  // markup after it alternates between an element and a close-and-reopen of c.
  for (int i = 0; i < 40; ++i) {
    refsAcrossWindows += std::string(i % 7, 'z') + "&#x1F600;" + (i % 2 ? "<b>q</b>" : "</c><c>");
  }
  refsAcrossWindows = "<c>" + refsAcrossWindows + "</c><title>t</title>";
  const std::string pieces[] = {
      "",
      "<a>x</a>",
      "<a b='c'>x</a>",
      "<a b=\"" + std::string(70, 'v') + "\">x</a>",
      "<" + longName + ">x</" + longName + ">",
      "<a>" + longText + "</a>",
      "<a>" + longText + "\n" + longText + "</a>",
      "<title>kept</title>",
      "<title>kept <a>dropped</a> kept</title>",
      "<x:title>prefixed</x:title>",
      "</doc><doc><title>next</title><links>",
      "</links></doc></feed></extra></more>",
      "<title/><a/><a b=\"c\"/>",
      "<!-- c --><?pi x?><![CDATA[c<d]]>",
      "<a>&amp;&#65;</a>",
      "<a>&bad;</a>",
      "<a>" + std::string(60, 'x') + "&#x1F600;&#10;" + longText + "&amp;</a>",
      "<a>&#10;x&#13;</a>\n<a>&amp;&bad;</a>",
      "<a>&#10;&#10;</a>\n<a>ctl \x01 &amp;</a>",
      "<a>cut &#x4",
      refsAcrossWindows,
      "<a>x]]>y</a>",
      "<a>x>y</a>",
      "<a>x\r\ny\rz\tw</a>",
      "<a>caf\xC3\xA9</a>",
      "<a>bad \xFF byte</a>",
      "<a>ctl \x01 byte</a>",
      "<1a>x</1a>",
      "<a></1a>",
      "<a></a >",
      "<a></a:b>",
      "<a  b=\"c\">",
      "<a b = \"c\">",
      "<a b=\"c\" d=\"e\">",
      "<a b=\"c\" b=\"e\">",
      "<a b=\"n<v\">",
      "<a b=\"n>v\">",
      "<a b=\"&x;\">",
      "<a b=\"1\n2\">",
      "<a b=c>",
      "<a b=\"c\"",
      "<a>unclosed at the end",
      "<!DOCTYPE x>",
  };
  const std::size_t blocks[] = {7, 64, 97, 200, 4096, Tokenizer::kDefaultBlockSize};
  for (const std::string& piece : pieces) {
    // The piece sits on its own line between two runs of sublinks inside the first doc's dropped
    // links element. Kept titles come before and after it, so the output shows whether SkipContent
    // stopped and resumed at the right place.
    const std::string input = "<feed>\n<doc><title>T</title><links>\n" + sublinks + piece + "\n" +
                              sublinks + "</links></doc>\n<doc><title>U</title></doc></feed>";
    for (std::size_t block : blocks) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << ", block " << block);
      const std::string read = KeptTokens(input, block, false);
      EXPECT_EQ(KeptTokens(input, block, true), read);
      // Dropping the last 40 bytes cuts the input just after "</links><", so both ways must also
      // agree on an end-of-input error and its line.
      EXPECT_EQ(KeptTokens(input.substr(0, input.size() - 40), block, true),
                KeptTokens(input.substr(0, input.size() - 40), block, false));
    }
  }
  // One worked case, to show what the reader records.
  EXPECT_EQ(KeptTokens("<doc><title>T</title><links><a>x</a><b k='v'/></links></doc>", 4096, true),
            "S(doc) S(title) T(T) E(title) S(links) ~3 E(doc) ");
}

TEST(Tokenizer, TextAndEndTagsOnly) {
  // Holds every token kind. The trailing <c> is left open, which at end of input gives no error at
  // the top level, as "text at the end of input" also shows.
  const std::string input =
      "<?xml version='1.0'?><!DOCTYPE a><a k='v'>x<!-- c -->y<?p q?>z<b/>w<![CDATA[v]]></a><c>";
  for (std::size_t block : kBlockSizes) {
    SCOPED_TRACE(block);
    StringSource src(input);
    Tokenizer tok(&src, block);
    tok.TextAndEndTagsOnly();
    Token t;
    std::string out;
    while (tok.Next(&t)) {
      // Any kind other than end tag or text is marked ?( so that it would show up as a mismatch.
      out += t.kind == TokenKind::kEndTag ? "E(" : t.kind == TokenKind::kText ? "T(" : "?(";
      out += std::string(t.kind == TokenKind::kEndTag ? t.name : t.text) + ")";
    }
    EXPECT_FALSE(tok.Failed());
    // Start tags, comments, processing instructions, the declaration and the doctype give no
    // tokens. The self-closing <b/> still gives E(b), and CDATA comes through as text.
    EXPECT_EQ(out, "T(x)T(y)T(z)E(b)T(w)T(v)E(a)");
  }
  StringSource bad("<a><b c=1>x</a>");
  Tokenizer tok(&bad);
  tok.TextAndEndTagsOnly();
  Token t;
  // The unquoted value makes the first Next fail even though start tags are not returned in this
  // mode.
  EXPECT_FALSE(tok.Next(&t)) << "skipped markup is still checked";
  EXPECT_EQ(tok.Err().message, "expected quoted attribute value");
}

TEST(Tokenizer, CountsLinesAcrossBlocks) {
  std::string input = "<feed>\n";
  // Each repeat ends two lines, one with CR LF and one with LF.
  for (int i = 0; i < 500; ++i) input += "<doc><title>t</title>\r\n</doc>\n";
  input += "<doc>&bogus;</doc>";
  for (std::size_t block : {std::size_t{5}, std::size_t{100}, Tokenizer::kDefaultBlockSize}) {
    StringSource src(input);
    Tokenizer tok(&src, block);
    Token t;
    int docs = 0;
    while (tok.Next(&t)) docs += t.kind == TokenKind::kEndTag && t.name == "doc";
    EXPECT_EQ(docs, 500);
    ASSERT_TRUE(tok.Failed());
    // The first line, the line after "<feed>", and two per repeat: 1 + 1 + 500 * 2 = 1002.
    EXPECT_EQ(tok.Err().line, 1002) << "block " << block;
  }
}

// Line numbers count the input's own line ends, wherever the blocks end:
// references to LF and CR that decoding writes in place, and text that
// decoding shortens, add or remove none.
TEST(Tokenizer, CountsRawLinesThroughDecodedText) {
  std::string input = "<feed>\n";
  for (int i = 0; i < 300; ++i) {
    // &#10; and &#xA; decode to LF but are not line ends of the input; only the literal LF here
    // ends a line.
    input += "<t>a&amp;b&#10;c&#xA;\nd&lt;</t>\n";
    input += "<t>&#13;&#10;x&#13;\ny &#13;</t>\r\n";
    input += "<t>p\r\nq&gt;\rr&#10;</t>\n<t>&amp;&amp;&amp;\n\n</t>";
  }
  // The bad reference alone, and after references and line ends that
  // decoding the same text would change.
  for (std::string tail : {"<t>&bogus;</t>", "<t>a&#10;b\r\nc&#13;\rd&amp;\n&bogus;</t>"}) {
    const std::string whole = input + tail;
    const std::size_t bad = whole.find("&bogus;");
    // i + 1 stays inside whole, because i < bad and bad is a position within it.
    std::int64_t want = 1;  // LF, CR LF and a lone CR each end a line
    for (std::size_t i = 0; i < bad; ++i) {
      want += whole[i] == '\n' || (whole[i] == '\r' && whole[i + 1] != '\n');
    }
    for (std::size_t block :
         {std::size_t{5}, std::size_t{100}, std::size_t{4096}, Tokenizer::kDefaultBlockSize}) {
      StringSource src(whole);
      Tokenizer tok(&src, block);
      Token t;
      while (tok.Next(&t)) {
      }
      ASSERT_TRUE(tok.Failed());
      EXPECT_EQ(tok.Err().line, want) << tail << ", block " << block;
    }
  }
}

// Text with references is checked and decoded in one pass when the buffer
// holds it whole, and the general way otherwise: both must read it alike,
// report a fault in its characters before a bad reference, and leave line
// numbers as the raw text has them.
TEST(Tokenizer, TextWithReferences) {
  // Every case that reaches the pad ends with the same fault after </b>. Its line number shows
  // whether decoding changed the line count.
  const std::string pad = "</a>\n<b>" + std::string(20, 'p') + "</b>&bogus;";
  const std::string rest = " E(a) T(\n) S(b) T(" + std::string(20, 'p') + ") E(b) error line ";
  const std::string xs(40, 'x');
  const Case kCases[] = {
      {"references and a line end", "<a>x&amp;y&#10;z&#x1F600;w\n" + pad,
       "S(a) T(x&y\nz\xF0\x9F\x98\x80w\n)" + rest + "3: invalid character entity &bogus;"},
      {"every entity and UTF-8", "<a>&amp; caf\xC3\xA9 &lt;&gt;&quot;&apos;" + pad,
       "S(a) T(& caf\xC3\xA9 <>\"')" + rest + "2: invalid character entity &bogus;"},
      {"tabs, and ']]' apart from '>'", "<a>&amp;\t]]&amp;> ]>" + pad,
       "S(a) T(&\t]]&> ]>)" + rest + "2: invalid character entity &bogus;"},
      {"across blocks", "<a>&#65;" + xs + "&#x42;" + xs + pad,
       "S(a) T(A" + xs + "B" + xs + ")" + rest + "2: invalid character entity &bogus;"},
      {"CR LF and a lone CR", "<a>&amp;\r\nx\ry" + pad,
       "S(a) T(&\nx\ny)" + rest + "4: invalid character entity &bogus;"},
      {"references to CR and LF", "<a>&#13;&#10;x" + pad,
       "S(a) T(\r\nx)" + rest + "2: invalid character entity &bogus;"},
      {"bad character after a bad reference", "<a>&bad; x\n\x01" + pad,
       "S(a) error line 2: illegal character code U+0001"},
      {"bad reference after good ones", "<a>&amp;\n&#10;&bogus; \xC3\xA9" + pad,
       "S(a) error line 2: invalid character entity &bogus;"},
      {"]]> after a reference", "<a>&amp;\n]]> x" + pad,
       "S(a) error line 2: unescaped ]]> not in CDATA section"},
      {"bad UTF-8 after a reference", "<a>&amp; \xC3(" + pad, "S(a) error line 1: invalid UTF-8"},
      {"noncharacter after a reference", "<a>&amp; \xEF\xBF\xBE" + pad,
       "S(a) error line 1: illegal character code U+FFFE"},
  };
  RunCases(kCases, std::size(kCases));
}

// Long markup grows the buffer; long text comes in pieces that join to the
// chunk, never cut within a character, a reference, a CR LF or a "]]>".
TEST(Tokenizer, LongTokens) {
  // With 64-byte blocks, 100000 bytes of text cannot sit in the buffer at once, while the CDATA
  // section and the comment must.
  std::string text(100000, 'x');
  std::string input = "<a>" + text + "<![CDATA[" + text + "]]><!--" + text + "--></a>";
  StringSource src(input);
  Tokenizer tok(&src, 64);
  Token t;
  ASSERT_TRUE(tok.Next(&t));
  std::string joined;
  // Text arrives as pieces of one chunk; more is set on every piece but the last, and the pieces
  // joined must equal the text.
  do {
    ASSERT_TRUE(tok.Next(&t));
    ASSERT_EQ(t.kind, TokenKind::kText);
    joined += t.text;
  } while (t.more);
  EXPECT_EQ(joined, text);
  ASSERT_TRUE(tok.Next(&t));
  EXPECT_TRUE(t.cdata);
  // The CDATA section is markup, so it comes as a single token with more unset, whatever its
  // length.
  EXPECT_FALSE(t.more);
  EXPECT_EQ(t.text.size(), text.size());
  ASSERT_TRUE(tok.Next(&t));
  EXPECT_EQ(t.kind, TokenKind::kComment);
  EXPECT_EQ(t.text.size(), text.size());
  ASSERT_TRUE(tok.Next(&t));
  EXPECT_EQ(t.kind, TokenKind::kEndTag);
  EXPECT_FALSE(tok.Next(&t));
  EXPECT_FALSE(tok.Failed());
}

TEST(Tokenizer, TextPiecesJoinToTheDecodedChunk) {
  // Units of every length from 1 to 23 bytes put each awkward sequence at
  // every offset of the pieces.
  const std::string units[] = {
      "&amp;",         "\r\n", "\r", "]]", "]", "&#x10FFFF;", "\xC3\xA9", "\xF0\x9F\x98\x80",
      "&#0000000065;", "plain"};
  const std::string decoded[] = {
      "&", "\n", "\n", "]]", "]", "\xF4\x8F\xBF\xBF", "\xC3\xA9", "\xF0\x9F\x98\x80", "A", "plain"};
  std::string raw, want;
  // Unit i % 10 is followed by i % 23 filler bytes. Since 10 and 23 share no factor, every unit
  // meets every filler length, which moves it across piece boundaries.
  for (std::size_t i = 0; raw.size() < 1300000; ++i) {
    raw += units[i % 10] + std::string(i % 23, 'y');
    want += decoded[i % 10] + std::string(i % 23, 'y');
  }
  // A lone CR, then a CR LF, each becomes one LF.
  for (std::size_t block : {std::size_t{64}, std::size_t{4099}, std::size_t{1} << 20}) {
    SCOPED_TRACE(block);
    const std::string input = "<a>" + raw + "</a>";
    StringSource src(input);
    Tokenizer tok(&src, block);
    Token t;
    ASSERT_TRUE(tok.Next(&t));
    std::string joined;
    int pieces = 0;
    do {
      ASSERT_TRUE(tok.Next(&t)) << tok.Err().message;
      ASSERT_EQ(t.kind, TokenKind::kText);
      joined += t.text;
      ++pieces;
    } while (t.more);
    // More than one piece proves the chunk was split, so the joins were really tested.
    EXPECT_GT(pieces, 1);
    EXPECT_TRUE(joined == want);
    ASSERT_TRUE(tok.Next(&t));
    EXPECT_EQ(t.kind, TokenKind::kEndTag);
    // Lines still count right after pieces: the fault is on the last line.
    const std::string badInput = input + "\n<b>&bad;</b>";
    StringSource bad(badInput);
    Tokenizer badTok(&bad, block);
    while (badTok.Next(&t)) {
    }
    ASSERT_TRUE(badTok.Failed());
    // The decoded text has one LF for each raw line end, since no unit is a reference to LF. Add
    // the first line and the LF before <b>.
    EXPECT_EQ(badTok.Err().line,
              1 + static_cast<std::int64_t>(std::count(want.begin(), want.end(), '\n')) + 1);
  }
}

TEST(Tokenizer, MarkupThatNeverEndsIsRefused) {
  // Each opening starts markup that the 5000 z's never end.
  for (const std::string open : {"<a b='", "<!--", "<![CDATA[", "<?pi ", "<!DOCTYPE a ", "<a "}) {
    SCOPED_TRACE(open);
    const std::string input = "<feed>\n" + open + std::string(5000, 'z');
    StringSource src(input);
    // The third argument caps markup at 1024 bytes; the error names that cap.
    Tokenizer tok(&src, 64, 1024);
    Token t;
    while (tok.Next(&t)) {
    }
    ASSERT_TRUE(tok.Failed());
    EXPECT_EQ(tok.Err().message, "markup longer than 1024 bytes does not end");
    // The fault is given the line the markup started on, the line after "<feed>".
    EXPECT_EQ(tok.Err().line, 2);
  }
  // Just under the limit is read.
  const std::string input = "<a b='" + std::string(900, 'z') + "'/>";
  StringSource src(input);
  Tokenizer tok(&src, 64, 1024);
  Token t;
  EXPECT_TRUE(tok.Next(&t));
  // A self-closing tag gives a start and an end token, then the input ends cleanly.
  EXPECT_TRUE(tok.Next(&t));
  EXPECT_FALSE(tok.Next(&t));
  EXPECT_FALSE(tok.Failed());
}

TEST(Tokenizer, ManyAttributes) {
  std::string tag = "<a";
  for (int i = 0; i < 5000; ++i) tag += " n" + std::to_string(i) + "='v'";
  // The plain tag, then one repeat late in the list and one repeat early in it.
  for (const std::string& input : {tag + ">", tag + " n4321='again'>", tag + " n3='again'>"}) {
    for (std::size_t block : {std::size_t{64}, std::size_t{1} << 20}) {
      StringSource src(input);
      Tokenizer tok(&src, block);
      Token t;
      const bool ok = tok.Next(&t);
      // Only the input without "again", the one with no repeated attribute, may succeed.
      EXPECT_EQ(ok, input.back() == '>' && input.find("again") == std::string::npos);
      if (!ok) {
        // The message names the repeated attribute, as in "attribute k repeated in element".
        EXPECT_TRUE(tok.Err().message.starts_with("attribute n")) << tok.Err().message;
        EXPECT_NE(tok.Err().message.find("repeated in element"), std::string::npos);
      }
    }
  }
}

TEST(Tokenizer, LastTokenStaysValidWhileTheNextIsRead) {
  std::string input = "<feed>";
  for (int i = 0; i < 200; ++i) {
    // Each repeat gives S(a), T, E(a), C and the T of the line end. A repeat with i % 40 == 0
    // still gives an empty C().
    input += "<a x='" + std::to_string(i) + "'>text &amp; " + std::to_string(i) + "</a><![CDATA[" +
             std::string(static_cast<std::size_t>(i % 40), 'c') + "]]>\r\n";
  }
  input += "<long>" + std::string(5000, 'L') + "</long>";
  for (std::size_t block : kBlockSizes) {
    SCOPED_TRACE(block);
    StringSource src(input);
    Tokenizer tok(&src, block);
    // last keeps the earlier token's views while t is filled again, so any buffer reuse that moved
    // or overwrote the bytes behind them would show as a mismatch.
    Token last, t;
    std::string lastText, lastName;
    int tokens = 0;
    while (tok.Next(&t)) {
      if (tokens++ > 0) {
        ASSERT_EQ(last.text, lastText) << "token " << tokens;
        ASSERT_EQ(last.name, lastName) << "token " << tokens;
      }
      last = t;
      lastText = std::string(t.text);
      lastName = std::string(t.name);
    }
    EXPECT_FALSE(tok.Failed());
    // One for <feed>, five per repeat, and three for the long element.
    EXPECT_EQ(tokens, 1 + 200 * 5 + 3);
  }
}

// Gives its bytes, then fails.
class FailingSource final : public Source {
 public:
  // The first call copies up to n bytes of a start tag and part of a text line; every later call
  // reports failure with -1 and an error message.
  std::int64_t Read(char* dst, std::size_t n, std::string* error) override {
    if (done_) {
      *error = "input/output error";
      return -1;
    }
    done_ = true;
    std::string_view bytes = "<a>\nx";
    // k is capped by n so the copy never writes past dst when the tokenizer asks for fewer bytes.
    std::size_t k = std::min(n, bytes.size());
    bytes.copy(dst, k);
    return static_cast<std::int64_t>(k);
  }

 private:
  bool done_ = false;
};

TEST(Tokenizer, ReportsSourceFailure) {
  FailingSource src;
  Tokenizer tok(&src);
  Token t;
  // The start tag is read from the delivered bytes before the failure is seen.
  ASSERT_TRUE(tok.Next(&t));
  EXPECT_EQ(t.kind, TokenKind::kStartTag);
  EXPECT_FALSE(tok.Next(&t));  // the text is not known to be whole
  ASSERT_TRUE(tok.Failed());
  // read marks the error as coming from the source rather than from the XML.
  EXPECT_TRUE(tok.Err().read);
  EXPECT_EQ(tok.Err().message, "input/output error");
  // The failure persists on every later call.
  EXPECT_FALSE(tok.Next(&t));
}

}  // namespace
}  // namespace xmltok
