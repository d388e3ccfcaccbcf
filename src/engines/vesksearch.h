// vesksearch.h: the back end for the Vesk search module ("VKS." commands).
//
// An index is created from a mapping JSON text, documents are added as JSON
// text with their id, and queries are plain texts:
//
//   std::string schema = BuildVksSchema(analyzer, compressThresholdStr);
//   auto [index, err] = NewVeskSearchIndex(addr, pass, "vesksearch", schema, 8);
//
// Thread rules are those of Index (index.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engines/connset.h"
#include "engines/index.h"
#include "base/status.h"

namespace searchbench {

// The mapping text: the seven properties of a document ("abstract" and
// "title" with the given analyzer) and document compression from
// compressThresholdStr bytes on (written as a JSON string), as the compact
// JSON text form with sorted keys (jsontext.h).
std::string BuildVksSchema(const std::string& analyzer, const std::string& compressThresholdStr);

// The number after the first "total": in a search reply's JSON text (the
// number of documents the query matched), read without decoding the rest;
// -1 when there is none.
std::int64_t VksTotal(std::string_view reply);

class VeskSearchIndex : public Index {
 public:
  VeskSearchIndex(std::string name, std::string schema, ConnSet conns);

  // "VKS.CREATEINDEX" name schema on connection 0: success on the text
  // "OK"; a failed conversion to text is returned as it is; any other text
  // t gives the error "Create index err: t\n".
  Status Create() override;
  // "DEL" name on connection 0; the request's error.
  Status Drop() override;
  // "VKS.ADDDOC" name content "WITH_ID" id; only the request's error counts.
  Status IndexDoc(const DocumentWrapper& doc, std::int64_t thread_index) override;
  // "VKS.SEARCH" name query; the reply must be a status or bulk text, of
  // which only the total is read (VksTotal). The analyzer is not used: it
  // lives in the mapping.
  SearchResult Search(const std::string& query, const std::string& analyzer,
                      std::int64_t thread_index) override;

  ConnSet* Connections() override { return &conns_; }

 private:
  std::string name_;
  std::string schema_;
  ConnSet conns_;
};

// Opens the connection set (connset.h) and makes the back end. On error no
// back end is returned.
Result<std::unique_ptr<Index>> NewVeskSearchIndex(const resp::Endpoint& addr,
                                                  const Credentials& pass, const std::string& name,
                                                  std::string schema, std::int64_t concurrency);

}  // namespace searchbench
