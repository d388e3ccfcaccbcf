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
// as they cannot be recomputed from several files' figures). The files of
// capacity searches are refused: each chose its own probes' rates. The
// client's CPU time of each run is not carried over. Thread rules: none.
#pragma once

#include <string>
#include <vector>

#include "report/resultsfile.h"
#include "base/status.h"

namespace searchbench {

// The merged document's text. Refuses, naming both files: "cannot merge
// B.json with A.json: engine vesksearch, not redisearch" or "...: 3 runs, not
// 2" or "...: run 1 is write, not search".
Result<std::string> MergeResults(const std::vector<ResultsFile>& files);

}  // namespace searchbench
