// index.h: the search back-end interface.
//
// A back end holds one server connection per worker. After construction it
// does not change, so workers may call IndexDoc and Search at the same time,
// each with its own worker number; Create and Drop use connection 0 and are
// never called while workers run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input/document.h"
#include "base/status.h"

namespace searchbench {

// What Search returns: total, the number of documents the server said the
// query matched (-1 when its reply did not say, 0 on an error); err tells
// whether the server's reply was acceptable. The hits themselves are never
// read.
struct [[nodiscard]] SearchResult {
  std::int64_t total = 0;
  Status err;
};

class ConnSet;

class Index {
 public:
  virtual ~Index() = default;

  // Creates the search index on the server (connection 0).
  virtual Status Create() = 0;
  // Removes the search index from the server (connection 0).
  virtual Status Drop() = 0;
  // Sends one document on the connection of worker thread_index. (The
  // operation is called "Index" in the system's vocabulary; C++ reserves a
  // class's own name for its constructors.)
  virtual Status IndexDoc(const DocumentWrapper& doc, std::int64_t thread_index) = 0;
  // Runs one query on the connection of worker thread_index.
  virtual SearchResult Search(const std::string& query, const std::string& analyzer,
                              std::int64_t thread_index) = 0;
  // The back end's connections (connection 0 for requests outside the run,
  // the whole set to shut down), or nullptr when it has none.
  virtual ConnSet* Connections() { return nullptr; }
};

}  // namespace searchbench
