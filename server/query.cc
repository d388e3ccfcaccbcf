#include "query.h"

#include "jsonvalue.h"

namespace searchserver {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isOperator(char c) {
  static constexpr std::string_view kOps = "|()\"*~{}[]%$:@\\";
  return kOps.find(c) != std::string_view::npos;
}

std::string shown(std::string_view s) {
  return std::string(s.substr(0, 64)) + (s.size() > 64 ? "..." : "");
}

// Adds the words of text as terms that one of fields must hold; false if
// text has no word at all.
bool addWords(std::string_view text, std::uint32_t fields, std::vector<QueryTerm>* terms) {
  const std::vector<std::string> words = Tokenize(text);
  for (const std::string& w : words) terms->push_back({w, fields});
  return !words.empty();
}

// Parses blank-separated words; with fieldPrefix, a word may start "@field:".
bool parseWords(std::string_view query, const TextIndex& index, bool fieldPrefix,
                std::vector<QueryTerm>* terms, std::string* err) {
  terms->clear();
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && isBlank(query[i])) ++i;
    if (i == query.size()) break;
    std::size_t end = i;
    while (end < query.size() && !isBlank(query[end])) ++end;
    std::string_view word = query.substr(i, end - i);
    i = end;
    std::uint32_t fields = index.TextMask();
    if (fieldPrefix && word[0] == '@') {
      const std::size_t colon = word.find(':');
      if (colon == std::string_view::npos || colon == 1) {
        *err = "'" + shown(word) + "' is not of the form @field:word";
        return false;
      }
      const std::string_view name = word.substr(1, colon - 1);
      const int f = index.FindField(name);
      if (f < 0) {
        *err = "unknown field '" + shown(name) + "'";
        return false;
      }
      if (index.Fields()[f].kind != FieldKind::kText || index.FieldMask(f) == 0) {
        *err = "field '" + shown(name) + "' is not a searchable text field";
        return false;
      }
      fields = index.FieldMask(f);
      word.remove_prefix(colon + 1);
      if (word.empty()) {
        *err = "no word after @" + shown(name) + ":";
        return false;
      }
    }
    if (word[0] == '-') {
      *err = "negation ('" + shown(word) + "') is not supported";
      return false;
    }
    for (char c : word) {
      if (isOperator(c)) {
        *err = "unsupported character '" + std::string(1, c) + "' in '" + shown(word) + "'";
        return false;
      }
    }
    addWords(word, fields, terms);
  }
  if (terms->empty()) {
    *err = "the query holds no word";
    return false;
  }
  if (index.TextMask() == 0) {
    *err = "the index has no searchable text field";
    return false;
  }
  return true;
}

}  // namespace

bool ParseFtQuery(std::string_view query, const TextIndex& index, std::vector<QueryTerm>* terms,
                  std::string* err) {
  return parseWords(query, index, true, terms, err);
}

bool ParseVksQuery(std::string_view query, const TextIndex& index, std::vector<QueryTerm>* terms,
                   std::string* err) {
  std::size_t start = 0;
  while (start < query.size() && isBlank(query[start])) ++start;
  if (start == query.size() || query[start] != '{') return parseWords(query, index, false, terms, err);

  terms->clear();
  nlohmann::json q;
  if (!ParseJson(query, &q, err)) {
    *err = "bad JSON: " + *err;
    return false;
  }
  const auto outer = q.find("query");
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
  if (index.Fields()[f].kind == FieldKind::kKeyword) {
    terms->push_back({KeywordTerm(text), index.FieldMask(f)});
    return true;
  }
  if (!addWords(text, index.FieldMask(f), terms)) {
    *err = "the match value holds no word";
    return false;
  }
  return true;
}

}  // namespace searchserver
