// page.h: the report page, one self-contained HTML document that works
// offline: a summary table of every run with each figure's ratio to the
// first file's, a latency-spectrum chart, a timeline chart per file and,
// when runs of one action ran at different target rates, a chart of latency
// against throughput; for each capacity search (-slo), a chart of its
// probes: response and service time at the goal's percentile against the
// rate achieved, the bound as a line and the capacity as a marked point;
// and for runs with a categorized query file, each category's p50 and p99,
// the runs side by side (bars), with a table of their figures. Files are
// named without their directories (unless two share a name). The charts are
// drawn by the embedded Chart.js; each chart's canvas gets data-points="N"
// (the points it holds) once drawn, and once every chart has drawn, the
// page sets data-charts="N" on its body.
//
//   std::string html = ReportPage(files);  // files as LoadResultsFile gave them
//
// Every text that comes from a file is escaped for where it goes. Thread
// rules: none.
#pragma once

#include <string>
#include <vector>

#include "report/resultsfile.h"

namespace searchbench {

std::string ReportPage(const std::vector<ResultsFile>& files);

// The number of charts ReportPage draws for these files.
int ReportChartCount(const std::vector<ResultsFile>& files);

// text with & < > " ' replaced by their character references.
std::string HtmlEscape(const std::string& text);

}  // namespace searchbench
