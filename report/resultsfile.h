// resultsfile.h: reading results files, as docs/results.schema.json defines
// them, for the report and the merge.
//
//   auto [file, err] = LoadResultsFile("a.json");
//   if (!err.Ok()) { /* "a.json: not a searchbench results file" */ }
//   for (const auto& run : file.doc["runs"]) ...
//
// A file that loads has every member the report and the merge read, of the
// right kind: they index it without further checks. Thread rules: none; each
// call works on its own values.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/status.h"

namespace searchbench {

using Json = nlohmann::ordered_json;

struct ResultsFile {
  std::string name;  // the path as given
  Json doc;
};

// Reads and checks the file at path. Errors name the file: "PATH: not a
// searchbench results file", "PATH: line 3: <the parse fault>", "PATH:
// results schema searchbench-results/2; this program reads
// searchbench-results/1", "PATH: runs[0]: <member> missing or not <kind>",
// "PATH: <the system's reason it cannot be read>".
Result<ResultsFile> LoadResultsFile(const std::string& path);

// The same from the file's text; name is used in the errors.
Result<ResultsFile> ParseResultsText(const std::string& name, const std::string& text);

}  // namespace searchbench
