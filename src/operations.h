// operations.h: the two benchmark operations that tie a back end (and, for
// writes, the document queue) to the drivers.
//
// Both hold references only: the back end, the queue and the query set must
// outlive every call. Both accept concurrent calls with distinct worker
// numbers.
#pragma once

#include <string>

#include "run/benchmark.h"
#include "input/document.h"
#include "engines/index.h"
#include "input/queries.h"

namespace searchbench {

class DocumentQueue;

// Each call takes the next document and sends it with IndexDoc on the
// caller's connection; a call that finds the queue drained reports drained
// and contacts no server.
Operation benchWrite(Index& index, DocumentQueue& docs);

// Each call runs Search with the next query of queries (QuerySet::Next) on
// the caller's connection and records the total the server reported for it.
Operation benchSearch(Index& index, QuerySet& queries, std::string analyzer);

}  // namespace searchbench
