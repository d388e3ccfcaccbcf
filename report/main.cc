// searchbench-report: the report page of results files, and their merge.
//
//   searchbench-report [-o report.html] RESULTS.json...
//   searchbench-report merge -o ALL.json A.json B.json...
//
// Status 0 when the page or the merged file is written; 1 when a file
// cannot be read, is no results file, cannot be merged or the output cannot
// be written (nothing is written then); 2 for a wrong command line.
#include <cstdio>
#include <string>
#include <vector>

#include "report/merge.h"
#include "report/page.h"
#include "base/files.h"
#include "report/resultsfile.h"

using namespace searchbench;  // the program's library

namespace {

constexpr char kUsage[] =
    "usage: searchbench-report [-o report.html] RESULTS.json...\n"
    "       searchbench-report merge -o ALL.json A.json B.json...\n";

int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "searchbench-report: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(const Status& st) {
  std::fprintf(stderr, "%s\n", st.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool merge = !args.empty() && args[0] == "merge";
  if (merge) args.erase(args.begin());
  std::string out = merge ? "" : "report.html";
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "-o") {
      if (i + 1 == args.size()) return usage("-o needs a file name");
      out = args[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a);
    } else {
      inputs.push_back(a);
    }
  }
  if (out.empty()) return usage("merge needs -o ALL.json");
  if (inputs.empty()) return usage("no results file given");

  std::vector<ResultsFile> files;
  for (const std::string& path : inputs) {
    auto [file, err] = LoadResultsFile(path);
    if (!err.Ok()) return fail(err);
    files.push_back(std::move(file));
  }
  if (merge) {
    auto [text, err] = MergeResults(files);
    if (!err.Ok()) return fail(err);
    Status st = WriteFileAtomically(out, text, "merged results");
    return st.Ok() ? 0 : fail(st);
  }
  Status st = WriteFileAtomically(out, ReportPage(files), "report");
  return st.Ok() ? 0 : fail(st);
}
