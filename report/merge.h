// merge.h: one results document from the files of runs that ran at the same
// time against one server from several client machines.
//
//   auto [text, err] = MergeResults(files);  // files as LoadResultsFile gave them
//
// Runs are matched by position and must have the same action, in files of
// the same engine. Histograms are added exactly; samples, qps and target
// rates are added; every latency figure is computed again from the merged
// histogram by the table's own rules; timelines are added second by second
// (a second's p50 and p99 stay only where one file had operations in it,
// as they cannot be recomputed from several files' figures). Queries are
// added by text (and category); a query's p50 and p99 stay only where one
// file had it. Categories are added by name from their histograms, so all
// their latency figures are exact; a category's median matched is taken
// again over the merged queries of the category. The files of capacity
// searches are refused: each chose its own probes' rates. The client's CPU
// time of each run is not carried over.
//
// The files of a plan's clients (-client I/N) must be the whole plan: the
// same N, each client once, the same settings but -client and -results.
// The merged file's plan then has the first release, the spread of the
// clients' releases and each client's samples, qps and p99 of every run.
// Files of no plan of several clients merge as they always did. Thread
// rules: none.
#pragma once

#include <string>
#include <vector>

#include "report/resultsfile.h"
#include "base/status.h"

namespace searchbench {

// The merged document's text. Refuses, naming both files: "cannot merge
// B.json with A.json: engine vesksearch, not redisearch" or "...: 3 runs, not
// 2" or "...: run 1 is write, not search". Refuses files that are not one
// plan: "cannot merge: client 2 of 4 is missing", "...: a.json and b.json
// are both client 1", "...: settings differ: -c 30 in a.json, -c 20 in
// c.json", "...: a.json is client 0 of 4, b.json client 1 of 3", "...:
// b.json is no client of a plan; a.json is client 0 of 4", "...: a.json is
// already the merge of a plan's files".
Result<std::string> MergeResults(const std::vector<ResultsFile>& files);

}  // namespace searchbench
