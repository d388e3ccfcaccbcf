// redisearch.h: the back end for RediSearch over RedisJSON.
//
// Documents are stored with "JSON.SET" under a key equal to their id; one
// index over JSON values is created with "FT.CREATE" from the shared schema
// argument list:
//
//   auto schema = std::make_shared<const std::vector<std::string>>(
//       BuildRediSchema(analyzer));
//   auto [index, err] = NewRediSearchIndex(addr, pass, "redisearch", schema, 8);
//
// Thread rules are those of Index (index.h); the schema list is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engines/connset.h"
#include "engines/index.h"
#include "base/status.h"

namespace searchbench {

// The schema argument list: "LANGUAGE" "CHINESE" first unless analyzer is
// exactly "standard", then "SCHEMA" and the seven field groups: 30 arguments
// for "standard", 32 otherwise.
std::vector<std::string> BuildRediSchema(const std::string& analyzer);

class RediSearchIndex : public Index {
 public:
  RediSearchIndex(std::string name, std::shared_ptr<const std::vector<std::string>> schema,
                  ConnSet conns);

  // "FT.CREATE" name "ON" "JSON" schema... on connection 0: success on the
  // text "OK"; an error reply, a nil, integer or array reply, or a transport
  // failure is returned as it is; any other text t gives the error
  // "Create index err: t\n".
  Status Create() override;
  // "FT.DROPINDEX" name "DD" on connection 0; the request's error.
  Status Drop() override;
  // "JSON.SET" id "$" content; only the request's error counts.
  Status IndexDoc(const DocumentWrapper& doc, std::int64_t thread_index) override;
  // "FT.SEARCH" name query, plus "LANGUAGE" "chinese" unless analyzer is
  // exactly "standard". The reply must be an array; its hits are not read.
  // The total is the reply's first element (the number of documents the
  // query matched), -1 for an empty array.
  SearchResult Search(const std::string& query, const std::string& analyzer,
                      std::int64_t thread_index) override;

  ConnSet* Connections() override { return &conns_; }

 private:
  std::string name_;
  std::shared_ptr<const std::vector<std::string>> schema_;
  ConnSet conns_;
};

// Opens the connection set (connset.h) and makes the back end. On error no
// back end is returned.
Result<std::unique_ptr<Index>> NewRediSearchIndex(
    const resp::Endpoint& addr, const Credentials& pass, const std::string& name,
    std::shared_ptr<const std::vector<std::string>> schema, std::int64_t concurrency);

}  // namespace searchbench
