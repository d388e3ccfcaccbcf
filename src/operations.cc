/*
 * Makes the two benchmark closures: writes index queued documents until the queue is empty, and
 * searches send queries in turn and record each reply's total, tagging the call with the query's
 * index.
 */
#include "operations.h"

#include <utility>

namespace searchbench {

Operation benchWrite(Index& index, DocumentQueue& docs) {
  return [&index, &docs](std::int64_t thread_index) -> OpOutcome {
    const DocumentWrapper* doc = docs.Take();
    if (doc == nullptr) return {Status(), true};
    return {index.IndexDoc(*doc, thread_index)};
  };
}


Operation benchSearch(Index& index, QuerySet& queries, std::string analyzer) {
  return
      [&index, &queries, analyzer = std::move(analyzer)](std::int64_t thread_index) -> OpOutcome {
        // The modulo folds Next's count onto the set's indices.
        const std::uint64_t i = queries.Next() % queries.Size();
        SearchResult r = index.Search(queries.At(i), analyzer, thread_index);
        if (!r.err.Ok()) return {std::move(r.err)};
        queries.Record(i, r.total);
        OpOutcome done;
        done.tag = i;
        return done;
      };
}

}  // namespace searchbench
