// The search-index commands of both engines: FT.CREATE, FT.DROPINDEX and
// FT.SEARCH over the keyspace's JSON documents, and VKS.CREATEINDEX,
// VKS.ADDDOC and VKS.SEARCH over a Vesk index's own documents.
#include <nlohmann/json.hpp>

#include "commands.h"
#include "jsonvalue.h"
#include "query.h"
#include "wire.h"

namespace searchserver {

namespace {

constexpr std::size_t kDefaultHits = 10;
// FT.SEARCH refuses a LIMIT whose offset + num exceeds this. parseCount allows at most 9 digits,
// so that sum is at most 1999999998 and cannot overflow even a 32-bit size_t.
constexpr std::size_t kMaxResults = 10000;  // offset + number of hits

// Keeps at most the first 128 bytes of client text quoted in error replies.
std::string clip(std::string_view s) { return std::string(s.substr(0, 128)); }

// "$.a.b" -> {"a", "b"}; false for any other form.
bool parseJsonPath(std::string_view path, std::vector<std::string>* members) {
  // Only paths starting with "$." pass, so "$" alone and "$a" are refused.
  if (!path.starts_with("$.")) return false;
  path.remove_prefix(2);
  for (;;) {
    const std::size_t dot = path.find('.');
    const std::string_view m = path.substr(0, dot);
    // An empty member refuses "$.", "$.a." and "$.a..b". Brackets, wildcards, quotes and blanks
    // are refused so that a path is always a plain chain of member names. Example: "$.a.b" yields
    // "a", drops "a.", then yields "b" with no dot left and returns true.
    if (m.empty() || m.find_first_of("[]*?'\" \t") != std::string_view::npos) return false;
    members->emplace_back(m);
    if (dot == std::string_view::npos) return true;
    path.remove_prefix(dot + 1);
  }
}

// Plain decimal digits only: no sign, no blanks. The limit of 9 digits keeps the value at most
// 999999999; leading zeros are accepted.
bool parseCount(std::string_view s, std::size_t* n) {
  if (s.empty() || s.size() > 9) return false;
  std::size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  *n = v;
  return true;
}

// FT.CREATE arguments after the name: ON JSON [LANGUAGE lang] SCHEMA
// (path [AS field] TEXT|NUMERIC [NOINDEX] [SORTABLE])...
bool parseFtSchema(const Engine::Args& args, std::vector<FieldSpec>* fields, std::string* language,
                   std::string* err) {
  std::size_t i = 2;
  // ON JSON must follow the index name directly.
  if (i + 1 >= args.size() || !EqualsNoCase(args[i], "on") || !EqualsNoCase(args[i + 1], "json")) {
    *err = "only ON JSON indexes are supported";
    return false;
  }
  i += 2;
  // Options run up to SCHEMA. A LANGUAGE that is the last argument has no value and falls into the
  // error branch.
  while (i < args.size() && !EqualsNoCase(args[i], "schema")) {
    if (EqualsNoCase(args[i], "language") && i + 1 < args.size()) {
      *language = args[i + 1];
      i += 2;
    } else {
      *err = "unsupported option '" + clip(args[i]) + "' (accepted: LANGUAGE <language>, then SCHEMA)";
      return false;
    }
  }
  // The arguments ran out before any SCHEMA keyword.
  if (i == args.size()) {
    *err = "SCHEMA is missing";
    return false;
  }
  ++i;
  while (i < args.size()) {
    FieldSpec f;
    const std::string& path = args[i++];
    if (!parseJsonPath(path, &f.path)) {
      *err = "field path '" + clip(path) + "' is not of the form $.name or $.name.name";
      return false;
    }
    // Without AS the field is named by its path text, such as "$.title".
    f.name = path;
    if (i < args.size() && EqualsNoCase(args[i], "as")) {
      if (i + 1 >= args.size()) {
        *err = "AS needs a field name";
        return false;
      }
      f.name = args[i + 1];
      i += 2;
    }
    if (i < args.size() && EqualsNoCase(args[i], "text")) {
      f.kind = FieldKind::kText;
    } else if (i < args.size() && EqualsNoCase(args[i], "numeric")) {
      f.kind = FieldKind::kNumeric;
    } else {
      *err = "field '" + clip(f.name) + "' needs the type TEXT or NUMERIC";
      return false;
    }
    ++i;
    // NOINDEX clears indexed and SORTABLE is accepted but changes nothing. Any other token ends
    // this field's flags and starts the next field: in "$.a TEXT SORTABLE $.b NUMERIC" the loop
    // breaks at "$.b".
    for (; i < args.size(); ++i) {
      if (EqualsNoCase(args[i], "noindex")) {
        f.indexed = false;
      } else if (!EqualsNoCase(args[i], "sortable")) {
        break;
      }
    }
    fields->push_back(std::move(f));
  }
  // A SCHEMA keyword with nothing after it.
  if (fields->empty()) {
    *err = "no field after SCHEMA";
    return false;
  }
  *err = TextIndex::CheckFields(*fields);
  // The schema is accepted only when TextIndex::CheckFields returns an empty message; otherwise
  // that message becomes the error.
  return err->empty();
}

// The "mappings" of a VKS.CREATEINDEX text: properties of type text, keyword
// or integer; "index": false keeps one out of searches.
bool parseVksMapping(const nlohmann::json& m, std::vector<FieldSpec>* fields, std::string* err) {
  if (!m.is_object()) {
    *err = "the mapping must be a JSON object";
    return false;
  }
  // "settings" is optional, and only its type is checked; nothing inside it is read.
  if (const auto s = m.find("settings"); s != m.end() && !s->is_object()) {
    *err = "\"settings\" must be an object";
    return false;
  }
  const auto mappings = m.find("mappings");
  if (mappings == m.end() || !mappings->is_object()) {
    *err = "\"mappings\" object is missing";
    return false;
  }
  const auto props = mappings->find("properties");
  if (props == mappings->end() || !props->is_object() || props->empty()) {
    *err = "\"mappings\" needs a non-empty \"properties\" object";
    return false;
  }
  // Each property name serves as both the field name and a one-member path, so only top-level
  // document members are indexed. With nlohmann::json's default sorted object, the fields come in
  // the name order of the properties, not their order in the text.
  for (const auto& [name, p] : props->items()) {
    FieldSpec f;
    f.name = name;
    f.path = {name};
    const auto type = p.is_object() ? p.find("type") : p.end();
    if (!p.is_object() || type == p.end() || !type->is_string()) {
      *err = "property '" + clip(name) + "' needs a \"type\"";
      return false;
    }
    const std::string& t = type->get_ref<const std::string&>();
    // text maps to kText, keyword to kKeyword and integer to kNumeric; any other type is refused.
    if (t == "text") {
      f.kind = FieldKind::kText;
    } else if (t == "keyword") {
      f.kind = FieldKind::kKeyword;
    } else if (t == "integer") {
      f.kind = FieldKind::kNumeric;
    } else {
      *err = "property '" + clip(name) + "' has the type '" + clip(t) + "' (accepted: text, keyword, integer)";
      return false;
    }
    // "index" is optional; when present it must be a boolean and sets indexed.
    if (const auto idx = p.find("index"); idx != p.end()) {
      if (!idx->is_boolean()) {
        *err = "\"index\" of property '" + clip(name) + "' must be true or false";
        return false;
      }
      f.indexed = idx->get<bool>();
    }
    // An "analyzer" is only type-checked; its value is not used.
    if (const auto an = p.find("analyzer"); an != p.end() && !an->is_string()) {
      *err = "\"analyzer\" of property '" + clip(name) + "' must be a string";
      return false;
    }
    fields->push_back(std::move(f));
  }
  *err = TextIndex::CheckFields(*fields);
  return err->empty();
}

}  // namespace

void Engine::ftCreate(Session&, const Args& args, std::string& out) {
  // The name is checked before the schema, so a duplicate name is reported even when the schema is
  // bad.
  if (ft_.count(args[1]) != 0) {
    AppendError(out, "Index already exists");
    return;
  }
  std::vector<FieldSpec> fields;
  std::string language, err;
  if (!parseFtSchema(args, &fields, &language, &err)) {
    AppendError(out, "ERR bad schema: " + err);
    return;
  }
  auto ft = std::make_unique<FtIndex>(std::move(fields));
  ft->language = std::move(language);
  // An index without a key prefix covers every JSON document already stored.
  for (const auto& [key, value] : keys_) {
    // Keys without JSON text are skipped, such as those holding a Vesk index.
    if (!value.json) continue;
    nlohmann::json doc;
    // A stored document whose text does not parse is skipped without any reply. err is overwritten
    // here but never sent.
    if (ParseJson(*value.json, &doc, &err)) ft->index.Put(key, doc, value.json);
  }
  // The index is registered only after it is filled, so a failed FT.CREATE leaves nothing behind.
  ft_.emplace(args[1], std::move(ft));
  AppendStatus(out, "OK");
}

// FT.DROPINDEX name [DD]: DD deletes the indexed documents too.
void Engine::ftDropIndex(Session&, const Args& args, std::string& out) {
  const bool dd = args.size() == 3 && EqualsNoCase(args[2], "dd");
  // Only a third argument of DD, in any case, is accepted; any other third argument, or more
  // arguments, is a syntax error.
  if (args.size() > 3 || (args.size() == 3 && !dd)) {
    AppendError(out, "ERR syntax error: FT.DROPINDEX index [DD]");
    return;
  }
  const auto it = ft_.find(args[1]);
  if (it == ft_.end()) {
    AppendError(out, "Unknown Index name");
    return;
  }
  // The index is taken out of ft_ first but kept alive in dropped, so the loop below can still
  // read its keys.
  const std::unique_ptr<FtIndex> dropped = std::move(it->second);
  ft_.erase(it);
  if (dd) {
    // With DD, every key the index held is deleted from the keyspace.
    for (const std::string& key : dropped->index.Keys()) deleteKey(key);
  }
  AppendStatus(out, "OK");
}

// FT.SEARCH name query [LANGUAGE lang] [LIMIT offset num] [NOCONTENT]: the
// total, then per hit its key and ["$", document].
void Engine::ftSearch(Session&, const Args& args, std::string& out) {
  std::size_t offset = 0, limit = kDefaultHits;
  bool noContent = false;
  // Options start after the index name and the query text. If LIMIT appears twice, the last one
  // wins.
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (EqualsNoCase(args[i], "language") && i + 1 < args.size()) {
      ++i;  // one analyzer serves every language
    } else if (EqualsNoCase(args[i], "limit") && i + 2 < args.size() && parseCount(args[i + 1], &offset) &&
               parseCount(args[i + 2], &limit)) {
      i += 2;
    } else if (EqualsNoCase(args[i], "nocontent")) {
      noContent = true;
    } else {
      AppendError(out, "ERR unsupported FT.SEARCH argument '" + clip(args[i]) +
                           "' (accepted: LANGUAGE <language>, LIMIT <offset> <num>, NOCONTENT)");
      return;
    }
  }
  // Example: LIMIT 9990 20 gives 10010 and is refused.
  if (offset + limit > kMaxResults) {
    AppendError(out, "ERR LIMIT offset + num exceeds " + std::to_string(kMaxResults));
    return;
  }
  const auto it = ft_.find(args[1]);
  if (it == ft_.end()) {
    AppendError(out, "Unknown Index name");
    return;
  }
  const TextIndex& index = it->second->index;
  QueryNode query;
  std::string err;
  if (!ParseFtQuery(args[2], index, &query, &err)) {
    AppendError(out, "ERR bad query: " + err + "; " + std::string(kFtQueryForm));
    return;
  }
  const TextIndex::Result r = index.Search(query, offset, limit);
  // One element for the total, then per hit its key and, unless NOCONTENT is given, its content
  // pair. Example: 3 hits with content make 1 + 3*2 = 7.
  AppendArrayHeader(out, 1 + static_cast<std::int64_t>(r.hits.size()) * (noContent ? 1 : 2));
  AppendInteger(out, r.total);
  for (const TextIndex::Hit& h : r.hits) {
    AppendBulk(out, *h.key);
    if (noContent) continue;
    // A literal two-element array whose first element is the one-byte bulk string "$". Each hit's
    // content is therefore ["$", source].
    out += "*2\r\n$1\r\n$\r\n";
    AppendBulk(out, *h.source);
  }
}

void Engine::vksCreateIndex(Session&, const Args& args, std::string& out) {
  // Vesk indexes live in the keyspace itself, as the key's vks member. Any existing key under the
  // name, of either kind, is refused.
  if (const auto it = keys_.find(args[1]); it != keys_.end()) {
    AppendError(out, it->second.vks ? "ERR index already exists"
                                    : "WRONGTYPE Operation against a key holding the wrong kind of value");
    return;
  }
  nlohmann::json mapping;
  std::string err;
  if (!ParseJson(args[2], &mapping, &err)) {
    AppendError(out, "ERR bad JSON: " + err);
    return;
  }
  std::vector<FieldSpec> fields;
  if (!parseVksMapping(mapping, &fields, &err)) {
    AppendError(out, "ERR bad mapping: " + err);
    return;
  }
  // operator[] creates the key entry that holds the new index.
  keys_[args[1]].vks = std::make_unique<TextIndex>(std::move(fields));
  AppendStatus(out, "OK");
}

namespace {

// The Vesk index under name, or nullptr with the error reply written.
TextIndex* findVks(auto& keys, const std::string& name, std::string& out) {
  // A missing key gives "unknown index"; a key holding something other than a Vesk index gives
  // WRONGTYPE.
  const auto it = keys.find(name);
  if (it == keys.end()) {
    AppendError(out, "ERR unknown index '" + clip(name) + "'");
    return nullptr;
  }
  if (!it->second.vks) {
    AppendError(out, "WRONGTYPE Operation against a key holding the wrong kind of value");
    return nullptr;
  }
  return it->second.vks.get();
}

}  // namespace

// VKS.ADDDOC name json WITH_ID id: adds or replaces the document id.
void Engine::vksAddDoc(Session&, const Args& args, std::string& out) {
  if (!EqualsNoCase(args[3], "with_id")) {
    AppendError(out, "ERR syntax error: VKS.ADDDOC index json WITH_ID id");
    return;
  }
  // The index is looked up before the JSON is parsed, so an unknown index is reported first.
  TextIndex* index = findVks(keys_, args[1], out);
  if (index == nullptr) return;
  nlohmann::json doc;
  std::string err;
  if (!ParseJson(args[2], &doc, &err)) {
    AppendError(out, "ERR bad JSON: " + err);
    return;
  }
  // Only an object can be a document; arrays and scalars are refused.
  if (!doc.is_object()) {
    AppendError(out, "ERR bad JSON: a document must be an object");
    return;
  }
  // The stored source is the compact text DumpJson makes from the parsed document, not the
  // client's original bytes. args[4] is the id.
  index->Put(args[4], doc, std::make_shared<const std::string>(DumpJson(doc)));
  AppendStatus(out, "OK");
}

// VKS.SEARCH name query: a bulk string {"total":n,"hits":[{"id":..,"source":{..}},..]}.
void Engine::vksSearch(Session&, const Args& args, std::string& out) {
  const TextIndex* index = findVks(keys_, args[1], out);
  if (index == nullptr) return;
  std::vector<QueryTerm> terms;
  std::string err;
  // The query is either blank-separated words or a JSON match clause; ParseVksQuery picks the
  // form.
  if (!ParseVksQuery(args[2], *index, &terms, &err)) {
    AppendError(out, "ERR bad query: " + err + "; " + std::string(kVksQueryForm));
    return;
  }
  // There is no paging: the first kDefaultHits hits are returned.
  const TextIndex::Result r = index->Search(terms, 0, kDefaultHits);
  // The reply JSON is built by hand. Ids are quoted with QuoteJson, and sources are inserted as
  // stored, which is text written by DumpJson. Example:
  // {"total":2,"hits":[{"id":"a","source":{...}}]}.
  std::string body = "{\"total\":" + std::to_string(r.total) + ",\"hits\":[";
  for (std::size_t i = 0; i < r.hits.size(); ++i) {
    if (i) body += ',';
    body += "{\"id\":" + QuoteJson(*r.hits[i].key) + ",\"source\":" + *r.hits[i].source + "}";
  }
  body += "]}";
  AppendBulk(out, body);
}

}  // namespace searchserver
