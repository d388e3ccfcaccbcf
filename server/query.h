// The query languages the server accepts: FT.SEARCH's, turned into a query
// tree of a TextIndex, and VKS.SEARCH's, turned into required terms. Both
// return false with a reason (for an error reply) when the query is not in
// the accepted form.
//
//   QueryNode q;
//   std::string err;
//   if (!ParseFtQuery("river|lake -dam", index, &q, &err)) reply("ERR bad query: " + err);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "textindex.h"

namespace searchserver {

// What each language accepts, for the error replies.
inline constexpr std::string_view kFtQueryForm =
    "FT.SEARCH accepts words (all must match), a|b (either), \"a b\" (side by side), abc* (a prefix of 2 or "
    "more letters), -a (not), (groups) and @field: before any of them";
inline constexpr std::string_view kVksQueryForm =
    "VKS.SEARCH accepts plain words, or {\"query\":{\"match\":{\"<field>\":\"<words>\"}}}";

// The shortest prefix before '*', in characters.
inline constexpr std::size_t kMinPrefixChars = 2;
// Parentheses nest at most this deep.
inline constexpr int kMaxQueryDepth = 32;

// FT.SEARCH queries, in RediSearch's syntax:
//
//   river delta        both words (a conjunction)
//   river|delta        either word; | binds looser than a conjunction, so
//                      "a b|c d" is (a b)|(c d), as RediSearch 1.2 reads it
//   "river delta"      the words side by side, in this order, in one field;
//                      stop words take no place, so "delta of the river"
//                      holds "delta river"
//   riv*               any term starting with "riv" (kMinPrefixChars or
//                      more characters, one word; at most
//                      TextIndex::kMaxPrefixTerms terms)
//   high -med          documents with high and without med
//   (river|lake) dam   a group
//   @title:river       the word in the title field; @field: applies to the
//                      word, phrase, prefix or group right after it
//
// A word is split as document text is (Tokenize): "river-delta" is the
// conjunction of river and delta, and so is "@title:river-delta" in the title.
// A - negates what follows it only at the start of a word. A query of negated
// parts alone ("-med") is accepted and matches every document without them,
// as in RediSearch.
//
// Refused with a reason: an unbalanced quote or parenthesis, a | without
// words on both sides, a - or @field: with nothing after it, a * that does not
// end a word or follows a word shorter than kMinPrefixChars (so "*" alone), a
// phrase holding a stop word or a '*' (RediSearch 1.2 refuses both), an
// unknown or unsearchable field, and the characters ~ { } [ ] % $ : \ and @
// anywhere else.
//
// Where RediSearch 1.2 reads a query differently: it lets a leading - or an
// @field: take in what follows it up to the next - ("-a b" is -(a b) there,
// -a and b here; "@title:a b" is title:(a b) there, title:a and b in any
// field here, as this server always read it; "@title:a|b" is title:(a|b)
// there, title:a or b here); a - inside a word negates there ("river-delta"
// is river -delta), here it separates two words as always; its phrases may
// span the end of one field and the start of the next, and it lets a word
// that stands twice in a phrase stand in one place, and the words of
// @field:"a b" stand side by side in another field; it stems words and
// drops stop words from queries, which this server does not; "*" alone
// matches every document there; and past 200 terms a prefix keeps the terms
// its trie lists first, here the first in byte order.
bool ParseFtQuery(std::string_view query, const TextIndex& index, QueryNode* tree, std::string* err);

// Plain words, matched in any text field; or a JSON match query naming one
// field (a text field: all its words must match; a keyword field: the whole
// value must).
bool ParseVksQuery(std::string_view query, const TextIndex& index, std::vector<QueryTerm>* terms,
                   std::string* err);

}  // namespace searchserver
