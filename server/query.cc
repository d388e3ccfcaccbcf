/*
 * Turns query text into what TextIndex::Search takes: FT.SEARCH text becomes a QueryNode tree by
 * recursive descent, and VKS.SEARCH text becomes a flat list of QueryTerm, either from
 * blank-separated words or from a JSON {"query":{"match":{field:text}}} object. Each term carries
 * a field mask, built from the index's TextMask and FieldMask, that says where it may match. Field
 * names are checked against the index, and unknown or unsearchable fields are refused. Words come
 * from Tokenize, so one run of text may yield several terms. Every failure writes a reason into
 * err and returns false at the first error.
 */
#include "query.h"

#include <optional>

#include "jsonvalue.h"

namespace searchserver {

namespace {

// The six ASCII whitespace characters, used as word separators by both query forms.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// At most 64 bytes of query text, plus "..." when cut, for error replies.
std::string shown(std::string_view s) {
  return std::string(s.substr(0, 64)) + (s.size() > 64 ? "..." : "");
}

// Adds the words of text as terms that one of fields must hold; false if
// text has no word at all.
bool addWords(std::string_view text, std::uint32_t fields, std::vector<QueryTerm>* terms) {
  // Every word gets the same mask. The result is false only when Tokenize yields no word.
  const std::vector<std::string> words = Tokenize(text);
  for (const std::string& w : words) terms->push_back({w, fields});
  return !words.empty();
}

// Blank-separated plain words: query operators (| ( ) " * ~ { } [ ] % $ : @
// \, a leading -) are refused rather than read as words.
bool parsePlainWords(std::string_view query, const TextIndex& index, std::vector<QueryTerm>* terms,
                     std::string* err) {
  // '-' is not in this list because it is refused only at the start of a word; "a-b" goes on to
  // Tokenize.
  static constexpr std::string_view kOperators = "|()\"*~{}[]%$:@\\";
  terms->clear();
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && isBlank(query[i])) ++i;
    if (i == query.size()) break;
    std::size_t end = i;
    while (end < query.size() && !isBlank(query[end])) ++end;
    const std::string_view word = query.substr(i, end - i);
    i = end;
    // word is never empty here, because the blanks were skipped and end > i.
    if (word[0] == '-') {
      *err = "negation ('" + shown(word) + "') is not supported";
      return false;
    }
    for (char c : word) {
      if (kOperators.find(c) != std::string_view::npos) {
        *err = "unsupported character '" + std::string(1, c) + "' in '" + shown(word) + "'";
        return false;
      }
    }
    // The result is ignored: a word that tokenizes to nothing adds no term, and the emptiness
    // check below catches a query that added none.
    addWords(word, index.TextMask(), terms);
  }
  if (terms->empty()) {
    *err = "the query holds no word";
    return false;
  }
  // This is checked after the words, so an empty query reports "no word" first.
  if (index.TextMask() == 0) {
    *err = "the index has no searchable text field";
    return false;
  }
  return true;
}

using Kind = QueryNode::Kind;
using Maybe = std::optional<QueryNode>;  // empty: the text held no word

// Adds node to the parts of a conjunction, or its own parts when it is one.
void addPart(std::vector<QueryNode>& parts, QueryNode node) {
  // Flattens conjunctions. "a (b c)" becomes one kAnd of a, b and c, and so does a primary that
  // tokenizes into several words.
  if (node.kind != Kind::kAnd) {
    parts.push_back(std::move(node));
    return;
  }
  for (QueryNode& c : node.children) parts.push_back(std::move(c));
}

// A single part is returned as it is, so no node ever has just one child.
QueryNode join(Kind kind, std::vector<QueryNode> parts) {
  return parts.size() == 1 ? std::move(parts[0]) : QueryNode::Of(kind, std::move(parts));
}

// Recursive descent over the grammar
//   union   := conj ('|' conj)*
//   conj    := factor*                        (up to '|', ')' or the end)
//   factor  := ['-'] atom
//   atom    := ['@' field ':'] primary
//   primary := '(' union ')' | '"' text '"' | word ['*']
// where a word is a run of characters other than blanks and | ( ) " *.
class FtParser {
 public:
  FtParser(std::string_view query, const TextIndex& index, std::string* err) : q_(query), index_(index), err_(err) {}

  bool Parse(QueryNode* tree) {
    Maybe q;
    // Parsing starts with every searchable text field allowed and a parenthesis depth of 0.
    if (!parseUnion(index_.TextMask(), 0, &q)) return false;
    if (at_ < q_.size()) return fail("unbalanced ')'");  // the one thing a top-level union stops at
    if (!q) return fail("the query holds no word");
    if (index_.TextMask() == 0) return fail("the index has no searchable text field");
    *tree = std::move(*q);
    return true;
  }

 private:
  bool fail(std::string reason) {
    *err_ = std::move(reason);
    return false;
  }
  bool atEnd() const { return at_ == q_.size(); }
  void skipBlanks() {
    while (!atEnd() && isBlank(q_[at_])) ++at_;
  }
  // Whether nothing that could be negated or restricted follows.
  bool nothingNext() const { return atEnd() || isBlank(q_[at_]) || q_[at_] == '|' || q_[at_] == ')'; }
  // The query text from at_ up to the next blank, for error replies.
  std::string_view blankWord() const {
    // Used only in error replies and for the @field:word form.
    std::size_t end = at_;
    while (end < q_.size() && !isBlank(q_[end])) ++end;
    return q_.substr(at_, end - at_);
  }

  // An empty side of '|' fails: "|a" fails at once, and "a|" and "a||b" fail once a part exists. A
  // union with no words leaves out empty, and its caller decides what that means.
  bool parseUnion(std::uint32_t fields, int depth, Maybe* out) {
    std::vector<QueryNode> parts;
    for (;;) {
      Maybe c;
      if (!parseConj(fields, depth, &c)) return false;
      const bool bar = !atEnd() && q_[at_] == '|';
      if (!c && (bar || !parts.empty())) return fail("'|' needs words on both sides");
      if (c) parts.push_back(std::move(*c));
      if (!bar) break;
      ++at_;
    }
    if (!parts.empty()) *out = join(Kind::kOr, std::move(parts));
    return true;
  }

  // Stops at '|' or ')' without consuming them, so that parseUnion or the group in parsePrimary
  // can act on them.
  bool parseConj(std::uint32_t fields, int depth, Maybe* out) {
    std::vector<QueryNode> parts;
    for (;;) {
      skipBlanks();
      if (atEnd() || q_[at_] == '|' || q_[at_] == ')') break;
      Maybe f;
      if (!parseFactor(fields, depth, &f)) return false;
      if (f) addPart(parts, std::move(*f));
    }
    if (!parts.empty()) *out = join(Kind::kAnd, std::move(parts));
    return true;
  }

  bool parseFactor(std::uint32_t fields, int depth, Maybe* out) {
    if (q_[at_] != '-') return parseAtom(fields, depth, out);
    ++at_;
    // The '-' must touch what it negates: "- a", "-|" and "--a" are refused.
    if (nothingNext() || q_[at_] == '-') return fail("'-' must stand right before a word, a phrase or a group");
    Maybe a;
    if (!parseAtom(fields, depth, &a)) return false;
    if (!a) return fail("no word to negate after '-'");
    *out = QueryNode::Of(Kind::kNot, {std::move(*a)});
    return true;
  }

  bool parseAtom(std::uint32_t fields, int depth, Maybe* out) {
    if (q_[at_] != '@') return parsePrimary(fields, depth, out);
    const std::string_view word = blankWord();
    const std::size_t colon = word.find(':');
    // colon == 1 is "@:" with no field name.
    if (colon == std::string_view::npos || colon == 1) {
      return fail("'" + shown(word) + "' is not of the form @field:word");
    }
    const std::string_view name = word.substr(1, colon - 1);
    const int f = index_.FindField(name);
    if (f < 0) return fail("unknown field '" + shown(name) + "'");
    // Only searchable text fields can restrict a word.
    if (index_.Fields()[f].kind != FieldKind::kText || index_.FieldMask(f) == 0) {
      return fail("field '" + shown(name) + "' is not a searchable text field");
    }
    at_ += colon + 1;
    if (nothingNext()) return fail("no word after @" + shown(name) + ":");
    if (q_[at_] == '-') return fail("a '-' goes before the @field: it negates");
    // The restriction narrows the inherited mask by intersection, so nested @field: parts combine
    // with AND.
    return parsePrimary(fields & index_.FieldMask(f), depth, out);
  }

  bool parsePrimary(std::uint32_t fields, int depth, Maybe* out) {
    const char c = q_[at_];
    if (c == '(') {
      // depth counts open parentheses, which bounds the recursion at kMaxQueryDepth levels.
      if (depth == kMaxQueryDepth) return fail("parentheses nested deeper than " + std::to_string(kMaxQueryDepth));
      ++at_;
      if (!parseUnion(fields, depth + 1, out)) return false;
      // Inside a group, parseUnion stops only at ')' or at the end, so reaching the end means the
      // ')' is missing.
      if (atEnd()) return fail("unbalanced '('");
      ++at_;
      // "()" and "( )" are refused, after the ')' is consumed.
      if (!*out) return fail("no word between '(' and ')'");
      return true;
    }
    if (c == '"') return parsePhrase(fields, out);
    if (c == '*') return fail("'*' must follow a word");

    std::size_t end = at_;
    for (; end < q_.size(); ++end) {
      const char e = q_[end];
      if (isBlank(e) || e == '|' || e == '(' || e == ')' || e == '"' || e == '*') break;
      // These operator characters are errors rather than parts of a word; '-' and other
      // punctuation inside a word are left to Tokenize.
      if (std::string_view("~{}[]%$:@\\").find(e) != std::string_view::npos) {
        return fail("unsupported character '" + std::string(1, e) + "' in '" + shown(blankWord()) + "'");
      }
    }
    const std::string_view text = q_.substr(at_, end - at_);
    at_ = end;
    std::vector<std::string> words = Tokenize(text);
    if (!atEnd() && q_[at_] == '*') {
      ++at_;
      // A single token with as many bytes as the text is required, so text that Tokenize splits or
      // shortens is refused as a prefix.
      if (words.size() != 1 || words[0].size() != text.size()) {
        return fail("a prefix must be one word: '" + shown(text) + "*'");
      }
      std::size_t chars = 0;
      // Counts UTF-8 characters by skipping continuation bytes: "héll" is 5 bytes but 4
      // characters.
      for (char b : text) chars += (static_cast<unsigned char>(b) & 0xc0) != 0x80;
      if (chars < kMinPrefixChars) {
        return fail("a prefix needs " + std::to_string(kMinPrefixChars) + " or more characters before '*': '" +
                    shown(text) + "*'");
      }
      // "ab*c" is refused because the '*' does not end the word.
      if (!nothingNext()) return fail("'*' must end a word: '" + shown(text) + "*'");
      *out = QueryNode::Prefix(std::move(words[0]), fields);
      return true;
    }
    if (words.empty()) return true;  // punctuation alone
    std::vector<QueryNode> parts;
    for (std::string& w : words) parts.push_back(QueryNode::Term(std::move(w), fields));
    *out = join(Kind::kAnd, std::move(parts));
    return true;
  }

  bool parsePhrase(std::uint32_t fields, Maybe* out) {
    // The first '"' after the opening one closes the phrase; there is no escape.
    const std::size_t close = q_.find('"', at_ + 1);
    if (close == std::string_view::npos) return fail("unbalanced quote");
    const std::string_view text = q_.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    if (text.find('*') != std::string_view::npos) return fail("a phrase cannot hold '*': \"" + shown(text) + "\"");
    std::vector<std::string> words = Tokenize(text);
    if (words.empty()) return fail("no word between the quotes");
    for (const std::string& w : words) {
      // Stop words are refused because they are stored without positions, so a phrase could never
      // match them.
      if (IsStopWord(w)) return fail("the stop word '" + w + "' cannot stand in a phrase");
    }
    *out = words.size() == 1 ? QueryNode::Term(std::move(words[0]), fields) : QueryNode::Phrase(std::move(words), fields);
    return true;
  }

  std::string_view q_;
  const TextIndex& index_;
  std::string* err_;
  std::size_t at_ = 0;
};

}  // namespace

bool ParseFtQuery(std::string_view query, const TextIndex& index, QueryNode* tree, std::string* err) {
  return FtParser(query, index, err).Parse(tree);
}

// After leading blanks, a '{' selects the JSON form; anything else is read as plain words.
bool ParseVksQuery(std::string_view query, const TextIndex& index, std::vector<QueryTerm>* terms,
                   std::string* err) {
  std::size_t start = 0;
  while (start < query.size() && isBlank(query[start])) ++start;
  if (start == query.size() || query[start] != '{') return parsePlainWords(query, index, terms, err);

  terms->clear();
  nlohmann::json q;
  if (!ParseJson(query, &q, err)) {
    *err = "bad JSON: " + *err;
    return false;
  }
  const auto outer = q.find("query");
  // The query must be exactly {"query":{clause}}, with one member at each level.
  if (!q.is_object() || q.size() != 1 || outer == q.end() || !outer->is_object() || outer->size() != 1) {
    *err = "a JSON query must be one object with one \"query\" member holding one clause";
    return false;
  }
  const auto match = outer->find("match");
  if (match == outer->end() || !match->is_object() || match->size() != 1) {
    *err = "the only clause accepted is \"match\" with one field";
    return false;
  }
  const std::string& field = match->begin().key();
  const nlohmann::json& value = match->begin().value();
  if (!value.is_string()) {
    *err = "the match value of '" + shown(field) + "' must be a string";
    return false;
  }
  const int f = index.FindField(field);
  if (f < 0) {
    *err = "unknown field '" + shown(field) + "'";
    return false;
  }
  if (index.FieldMask(f) == 0) {
    *err = "field '" + shown(field) + "' is not searchable";
    return false;
  }
  const std::string& text = value.get_ref<const std::string&>();
  // Keyword fields match the whole string as one term, without tokenizing it.
  if (index.Fields()[f].kind == FieldKind::kKeyword) {
    terms->push_back({KeywordTerm(text), index.FieldMask(f)});
    return true;
  }
  // Text fields are tokenized, and every word must appear in that field.
  if (!addWords(text, index.FieldMask(f), terms)) {
    *err = "the match value holds no word";
    return false;
  }
  return true;
}

}  // namespace searchserver
