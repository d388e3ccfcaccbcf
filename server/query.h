// The query languages the server accepts, turned into required terms of a
// TextIndex. Both return false with a reason (for an error reply) when the
// query is not in the accepted form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "textindex.h"

namespace searchserver {

// What each language accepts, for the error replies.
inline constexpr std::string_view kFtQueryForm =
    "FT.SEARCH accepts words, each optionally prefixed by @field:, and matches documents holding them all";
inline constexpr std::string_view kVksQueryForm =
    "VKS.SEARCH accepts plain words, or {\"query\":{\"match\":{\"<field>\":\"<words>\"}}}";

// "river delta @title:nile": words separated by blanks; a word may carry an
// @field: prefix naming a searchable text field. Every word must match, in any
// text field or in the named one. Query operators (| ( ) " * ~ { } [ ] % $ :,
// a leading -) are refused rather than read as words.
bool ParseFtQuery(std::string_view query, const TextIndex& index, std::vector<QueryTerm>* terms,
                  std::string* err);

// Plain words, matched in any text field; or a JSON match query naming one
// field (a text field: all its words must match; a keyword field: the whole
// value must).
bool ParseVksQuery(std::string_view query, const TextIndex& index, std::vector<QueryTerm>* terms,
                   std::string* err);

}  // namespace searchserver
