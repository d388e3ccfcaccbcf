/*
 * Builds one self-contained HTML page from the loaded results files: style, the embedded Chart.js
 * library, tables, one canvas per chart, then a JSON data element and the script that draws from
 * it. ReportPage calls the table builders in page order; chartData gathers what the charts need.
 * Canvas ids in the page and the order of entries in the data must agree with the script:
 * timelines by file index, capacity charts numbered over the files that have one, categories by
 * categoryRuns order. ReportChartCount must count exactly the canvases written, because the script
 * marks the body only when that many charts have drawn. Ratios compare a later file's figures with
 * the first file's first run of the same action.
 */
#include "report/page.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "report/chartjs.h"
#include "base/duration.h"

namespace searchbench {

namespace {

// The figures of the summary table: key in latency_ns, heading.
constexpr std::pair<const char*, const char*> kFigures[] = {
    {"avg", "Avg"},    {"p50", "p50"},      {"p90", "p90"}, {"p99", "p99"},
    {"p999", "p99.9"}, {"p9999", "p99.99"}, {"max", "Max"},
};

// JSON text safe inside a <script> element: the characters that could end
// the element or start markup are written as escapes, which only occur in
// strings there.
std::string scriptJson(const Json& j) {
  // Compact dump that keeps non-ASCII as UTF-8; with the replace handler, invalid UTF-8 in a
  // file's text becomes U+FFFD instead of making dump throw.
  const std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// printf rounding to the given number of decimals: fixed(1234.5678, 2) gives "1234.57",
// fixed(30.4, 0) gives "30".
std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// A value as plain text for cells and attributes: a string without its quotes, null as empty,
// anything else as compact JSON (12.5 gives "12.5", true gives "true").
std::string text(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return "";
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// "×1.23": a figure against the first file's; empty when there is nothing
// to compare with.
std::string ratioCell(double v, const Json* base) {
  // No ratio for the first file (base null), for a figure the first file lacks or holds as null,
  // or for a zero base, which would divide by zero.
  if (!base || !base->is_number()) return "";
  const double b = base->get<double>();
  if (b == 0) return "";
  // The value over the base, two decimals: 200 against 100 gives "×2.00", 150 against 200 gives
  // "×0.75".
  return " <span class=\"ratio\">\xC3\x97" + fixed(v / b, 2) + "</span>";
}

// The first file's first run of action, if any.
const Json* baseRun(const std::vector<ResultsFile>& files, const std::string& action) {
  // files must not be empty. The Json is compared with the action string, and the first matching
  // run in the first file's order wins, so a later run of the same action is never a base.
  for (const Json& r : files[0].doc["runs"])
    if (r["action"] == action) return &r;
  return nullptr;
}

// The names the page shows for the files: each file's name without its
// directories, unless another file has the same one (then the paths as
// given, which differ).
std::vector<std::string> shownNames(const std::vector<ResultsFile>& files) {
  // "x/one.json" shows as "one.json"; "a/r.json" beside "b/r.json" both show in full. A name
  // ending in a slash, or without one, is kept whole.
  std::vector<std::string> names;
  std::map<std::string, int> count;
  for (const ResultsFile& f : files) {
    const std::size_t slash = f.name.find_last_of('/');
    // The counts cover every file before any name is replaced, so all files sharing a short name
    // fall back together.
    names.push_back(slash == std::string::npos || slash + 1 == f.name.size()
                        ? f.name
                        : f.name.substr(slash + 1));
    ++count[names.back()];
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (count[names[i]] > 1) names[i] = files[i].name;
  return names;
}

// Whether a file holds a capacity search with probes to draw.
bool hasCapacityChart(const ResultsFile& f) {
  // A capacity object without probes, or with an empty list, gives no chart; ReportChartCount,
  // ReportPage and chartData all use this test so their counts agree.
  const Json& d = f.doc;
  return d.contains("capacity") && d["capacity"].contains("probes") &&
         !d["capacity"]["probes"].empty();
}

// "p99", "p99.9": a percentile as the program names it.
std::string percentileName(const Json& percentile) {
  // %g drops trailing zeros: 99 gives "p99", 99.9 gives "p99.9".
  char buf[32];
  std::snprintf(buf, sizeof buf, "p%g", percentile.get<double>());
  return buf;
}

// The line under a capacity chart's heading: how the search ended.
std::string capacityVerdict(const Json& c) {
  // Any verdict other than "found" or "peak", a non-string one included, falls through to "no rate
  // meets". A null rate shows as "-"; confirmed_s is rounded to whole seconds.
  const std::string goal = percentileName(c["percentile"]) + " within " +
                           DurationText(c["bound_ns"].get<std::int64_t>());
  const std::string verdict = c["verdict"].is_string() ? c["verdict"].get<std::string>() : "";
  const auto rate = [&] { return c["rate"].is_null() ? std::string("-") : c["rate"].dump(); };
  const auto confirmed = [&] {
    return c["confirmed_s"].is_null()
               ? std::string()
               : ", confirmed over " + fixed(c["confirmed_s"].get<double>(), 0) + "s";
  };
  if (verdict == "found") return "capacity: " + rate() + " searches/s with " + goal + confirmed();
  if (verdict == "peak")
    return "the goal (" + goal + ") holds at this client's peak of " + rate() + "/s" + confirmed() +
           ": the server was not loaded to its limit";
  return "no rate meets " + goal;
}

// Runs of one action at two target rates or more, by action.
std::map<std::string, std::vector<const Json*>> rateSeries(const std::vector<ResultsFile>& files) {
  // Only runs with both a target rate and a qps count. Rates are pooled over all files per action,
  // so two files each with one search run at 100 and 200 make one series of two runs, while runs
  // all at 100 are dropped.
  std::map<std::string, std::vector<const Json*>> byAction;
  std::map<std::string, std::set<double>> rates;
  for (const ResultsFile& f : files) {
    for (const Json& r : f.doc["runs"]) {
      if (r["target_rate"].is_null() || r["qps"].is_null()) continue;
      const std::string a = r["action"].get<std::string>();
      byAction[a].push_back(&r);
      rates[a].insert(r["target_rate"].get<double>());
    }
  }
  // Drops actions with fewer than two distinct rates; the runs stay in file order, which the
  // script re-sorts by qps.
  std::erase_if(byAction, [&](const auto& e) { return rates[e.first].size() < 2; });
  return byAction;
}

// One row per run per file. data-file, data-run, data-key and data-v carry the raw values beside
// the formatted text, so a reader of the page can take numbers without parsing durations.
std::string summaryTable(const std::vector<ResultsFile>& files) {
  const std::vector<std::string> names = shownNames(files);
  std::string h =
      "<div class=\"wide\"><table id=\"summary\"><thead><tr><th>File</th><th>Action</th>"
      "<th>Target rate</th><th>Samples</th><th>Time(s)</th><th>qps</th>";
  for (const auto& [key, title] : kFigures) h += std::string("<th>") + title + "</th>";
  h += "</tr></thead><tbody>\n";
  for (std::size_t fi = 0; fi < files.size(); ++fi) {
    const Json& runs = files[fi].doc["runs"];
    for (std::size_t ri = 0; ri < runs.size(); ++ri) {
      const Json& r = runs[ri];
      const std::string action = r["action"].get<std::string>();
      // The first file gets no ratios; later files are compared with the first file's first run of
      // the same action, or none if it has no such run.
      const Json* base = fi == 0 ? nullptr : baseRun(files, action);
      h += "<tr data-file=\"" + std::to_string(fi) + "\" data-run=\"" + std::to_string(ri) +
           "\"><td title=\"" + HtmlEscape(files[fi].name) + "\">" + HtmlEscape(names[fi]) +
           "</td><td>" + HtmlEscape(action) + "</td>";
      // data-v holds the value as written (empty when null); the cell shows it to two decimals and
      // gives no ratio.
      h += "<td class=\"num\" data-key=\"target_rate\" data-v=\"" +
           HtmlEscape(text(r["target_rate"])) + "\">" +
           (r["target_rate"].is_null() ? "" : fixed(r["target_rate"].get<double>(), 2)) + "</td>";
      const auto samples = r["samples"].get<std::uint64_t>();
      h += "<td class=\"num\" data-key=\"samples\" data-v=\"" + std::to_string(samples) + "\">" +
           std::to_string(samples) +
           ratioCell(static_cast<double>(samples), base ? &(*base)["samples"] : nullptr) + "</td>";
      h += "<td class=\"num\" data-key=\"time_s\" data-v=\"" + text(r["time_s"]) + "\">" +
           fixed(r["time_s"].get<double>(), 2) + "</td>";
      // A run without qps shows "-" with an empty data-v and no ratio.
      if (r["qps"].is_null()) {
        h += "<td class=\"num\" data-key=\"qps\" data-v=\"\">-</td>";
      } else {
        h += "<td class=\"num\" data-key=\"qps\" data-v=\"" + text(r["qps"]) + "\">" +
             fixed(r["qps"].get<double>(), 2) +
             ratioCell(r["qps"].get<double>(), base ? &(*base)["qps"] : nullptr) + "</td>";
      }
      for (const auto& [key, title] : kFigures) {
        // Each key of kFigures is read from latency_ns as an integer of nanoseconds; the cell
        // shows it through DurationText and data-v keeps the nanoseconds.
        const auto v = r["latency_ns"][key].get<std::int64_t>();
        h += std::string("<td class=\"num\" data-key=\"") + key + "\" data-v=\"" +
             std::to_string(v) + "\">" + HtmlEscape(DurationText(v)) +
             ratioCell(static_cast<double>(v), base ? &(*base)["latency_ns"][key] : nullptr) +
             "</td>";
      }
      h += "</tr>\n";
    }
  }
  return h + "</tbody></table></div>\n";
}

// Per-query figures of the runs that have them; empty when none has.
std::string queryTables(const std::vector<ResultsFile>& files) {
  // Headings here use each file's full name, not the shortened one; null figures show as "-".
  std::string h;
  auto ns = [](const Json& v) {
    return v.is_null() ? std::string("-") : DurationText(v.get<std::int64_t>());
  };
  for (const ResultsFile& f : files) {
    for (const Json& r : f.doc["runs"]) {
      if (!r.contains("queries")) continue;
      h += "<h3>" + HtmlEscape(f.name) + " " + HtmlEscape(r["action"].get<std::string>()) +
           "</h3>\n<table class=\"queries\"><thead><tr><th>Query</th><th>Samples</th><th>p50</th>"
           "<th>p99</th><th>Max</th></tr></thead><tbody>\n";
      for (const Json& q : r["queries"])
        h += "<tr><td>" + HtmlEscape(q["text"].get<std::string>()) + "</td><td class=\"num\">" +
             q["samples"].dump() + "</td><td class=\"num\">" + HtmlEscape(ns(q["p50"])) +
             "</td><td class=\"num\">" + HtmlEscape(ns(q["p99"])) + "</td><td class=\"num\">" +
             HtmlEscape(ns(q["max"])) + "</td></tr>\n";
      h += "</tbody></table>\n";
    }
  }
  // The section heading is added only when at least one run had queries.
  return h.empty() ? h : "<h2>Queries</h2>\n" + h;
}

// Every run that has figures by category, as [file, run], in file order.
std::vector<std::pair<std::size_t, const Json*>> categoryRuns(
    const std::vector<ResultsFile>& files) {
  // This order is shared: categoryTables rows, categoryChart's "run" index (which picks the colour
  // in the script) and the test in ReportChartCount.
  std::vector<std::pair<std::size_t, const Json*>> out;
  for (std::size_t fi = 0; fi < files.size(); ++fi)
    for (const Json& r : files[fi].doc["runs"])
      if (r.contains("categories")) out.emplace_back(fi, &r);
  return out;
}

// The first file's figures of a category in its first run of action, if any.
const Json* baseCategory(const std::vector<ResultsFile>& files, const std::string& action,
                         const Json& name) {
  // Matches the category name as Json, in the first file's first run of the action only.
  const Json* run = baseRun(files, action);
  if (run == nullptr || !run->contains("categories")) return nullptr;
  for (const Json& c : (*run)["categories"])
    if (c["name"] == name) return &c;
  return nullptr;
}

// Per-category figures of the runs that have them, each against the first
// file's same category; empty when none has.
std::string categoryTables(const std::vector<ResultsFile>& files) {
  // The category chart's canvas is written here, so it exists exactly when categoryRuns is
  // non-empty, as ReportChartCount and categoryChart expect.
  const auto runs = categoryRuns(files);
  if (runs.empty()) return "";
  std::string h =
      "<h2>Categories</h2>\n<div class=\"chart\"><canvas id=\"chart-categories\"></canvas></div>\n"
      "<table id=\"categories\"><thead><tr><th>File</th><th>Action</th><th>Category</th>"
      "<th>Samples</th><th>p50</th><th>p99</th><th>Max</th><th>Matched (median)</th></tr>"
      "</thead><tbody>\n";
  for (const auto& [fi, r] : runs) {
    const std::string action = (*r)["action"].get<std::string>();
    for (const Json& c : (*r)["categories"]) {
      const Json* base = fi == 0 ? nullptr : baseCategory(files, action, c["name"]);
      h += "<tr data-file=\"" + std::to_string(fi) + "\"><td>" + HtmlEscape(files[fi].name) +
           "</td><td>" + HtmlEscape(action) + "</td><td data-key=\"name\">" +
           HtmlEscape(c["name"].get<std::string>()) +
           "</td><td class=\"num\" data-key=\"samples\">" + c["samples"].dump() + "</td>";
      // p50 and p99 get a ratio against the first file's same figure; max gets none. A null figure
      // shows "-".
      for (const char* key : {"p50", "p99", "max"}) {
        const Json& v = c[key];
        h += std::string("<td class=\"num\" data-key=\"") + key + "\">";
        if (v.is_null()) {
          h += "-";
        } else {
          h += HtmlEscape(DurationText(v.get<std::int64_t>()));
          if (std::string(key) != "max")
            h += ratioCell(v.get<double>(), base ? &(*base)[key] : nullptr);
        }
        h += "</td>";
      }
      // matched is shown as its JSON number, or "-" when null.
      h += "<td class=\"num\" data-key=\"matched\">" +
           (c["matched"].is_null() ? std::string("-") : c["matched"].dump()) + "</td></tr>\n";
    }
  }
  return h + "</tbody></table>\n";
}

// The category chart's data: every category named by any run, in the
// order they first come, and for each run with categories its p50 and its
// p99 of each (microseconds; null where the run has none). Null when no
// run has categories.
Json categoryChart(const std::vector<ResultsFile>& files) {
  // Two datasets per run, p50 then p99, each with one value per label in label order. Values are
  // nanoseconds over 1000: 2500000 ns gives 2500 µs.
  const auto runs = categoryRuns(files);
  if (runs.empty()) return nullptr;
  std::vector<std::string> labels;
  for (const auto& [fi, r] : runs)
    for (const Json& c : (*r)["categories"]) {
      const std::string name = c["name"].get<std::string>();
      // A linear search keeps labels in first-seen order across runs without duplicates.
      if (std::find(labels.begin(), labels.end(), name) == labels.end()) labels.push_back(name);
    }
  Json sets = Json::array();
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const auto& [fi, r] = runs[k];
    for (const char* key : {"p50", "p99"}) {
      Json values = Json::array();
      for (const std::string& name : labels) {
        Json v = nullptr;
        for (const Json& c : (*r)["categories"])
          if (c["name"] == name && !c[key].is_null()) v = c[key].get<std::int64_t>() / 1000.0;
        values.push_back(v);
      }
      sets.push_back(
          Json{{"label", files[fi].name + " " + (*r)["action"].get<std::string>() + " " + key},
               {"run", k},
               {"p99", std::string(key) == "p99"},
               {"values", std::move(values)}});
    }
  }
  return Json{{"labels", labels}, {"sets", std::move(sets)}};
}

// The clients of each merged plan: the spread of their releases, and each
// one's release and figures beside the others', so that a client that was
// saturated itself (fewer operations a second, a higher p99) shows. Empty
// when no file is the merge of a plan.
std::string clientTables(const std::vector<ResultsFile>& files) {
  // Only merged files whose plan has by_client get a table. A missing release_spread_us counts as
  // 0; the spread is in microseconds, so it is multiplied by 1000 for DurationText.
  std::string h;
  for (const ResultsFile& f : files) {
    if (!f.doc.contains("plan") || !f.doc["plan"].contains("by_client")) continue;
    const Json& plan = f.doc["plan"];
    const auto spreadUs = plan.value("release_spread_us", Json(0)).get<std::int64_t>();
    const Json& clients = plan["by_client"];
    h += "<h3>" + HtmlEscape(f.name) + ": " + std::to_string(clients.size()) +
         " clients, released within " + HtmlEscape(DurationText(spreadUs * 1000)) +
         (plan["start_at"].is_string()
              ? " of each other from " + HtmlEscape(plan["start_at"].get<std::string>())
              : " of each other") +
         "</h3>\n<table class=\"clients\" data-spread-us=\"" + std::to_string(spreadUs) +
         "\"><thead><tr><th>Client</th><th>File</th><th>Released</th><th>Action</th>"
         "<th>Samples</th><th>qps</th><th>p99</th></tr></thead><tbody>\n";
    // One row per run of each client, so a client with three runs fills three rows with the same
    // client number and release.
    for (const Json& c : clients) {
      for (const Json& r : c["runs"]) {
        h += "<tr data-client=\"" + c["client"].dump() + "\"><td class=\"num\">" +
             c["client"].dump() + "</td><td>" + HtmlEscape(c["file"].get<std::string>()) +
             "</td><td>" + HtmlEscape(c["released_at"].get<std::string>()) + "</td><td>" +
             HtmlEscape(r["action"].get<std::string>()) + "</td><td class=\"num\">" +
             r["samples"].dump() + "</td><td class=\"num\">" +
             (r["qps"].is_null() ? std::string("-") : fixed(r["qps"].get<double>(), 2)) +
             "</td><td class=\"num\">" + HtmlEscape(DurationText(r["p99"].get<std::int64_t>())) +
             "</td></tr>\n";
      }
    }
    h += "</tbody></table>\n";
  }
  return h.empty() ? h : "<h2>Clients</h2>\n" + h;
}

// "client 1 of 4, released at T (start time S)": one client's file.
std::string clientText(const Json& plan) {
  // Used only for a client's own file of a plan of several; the start time is added when the plan
  // holds one as a string.
  std::string out = "client " + plan["client"].dump() + " of " + plan["clients"].dump() +
                    ", released at " + text(plan["released_at"]);
  if (plan["start_at"].is_string()) out += " (start time " + text(plan["start_at"]) + ")";
  return out;
}

// One entry per file: start, engine, plan line, command, host and server. Missing host or server
// members show as empty text through value() with a null default.
std::string fileList(const std::vector<ResultsFile>& files) {
  std::string h = "<dl id=\"files\">\n";
  for (const ResultsFile& f : files) {
    const Json& d = f.doc;
    std::string cmd;
    // The command's arguments are joined with single spaces; arguments that contain spaces are not
    // quoted.
    for (const Json& a : d["command"]) {
      if (!cmd.empty()) cmd += ' ';
      cmd += text(a);
    }
    std::string modules;
    // Modules are listed only when server.modules is an array; a module without name or version
    // shows that part empty.
    if (d["server"].contains("modules") && d["server"]["modules"].is_array())
      for (const Json& m : d["server"]["modules"]) {
        if (!modules.empty()) modules += ", ";
        modules += text(m.value("name", Json()));
        modules += ' ';
        modules += text(m.value("version", Json()));
      }
    std::string plan;
    // The plan line appears for a single client's file only: a merged file has a null client and a
    // plan of one client says nothing worth showing.
    if (d.contains("plan") && !d["plan"]["client"].is_null() &&
        d["plan"]["clients"].get<std::uint64_t>() > 1)
      plan = "<br>" + HtmlEscape(clientText(d["plan"]));
    h += "<dt>" + HtmlEscape(f.name) + "</dt><dd>started " + HtmlEscape(text(d["started"])) +
         ", engine " + HtmlEscape(text(d["settings"]["e"])) + plan + "<br>command: <code>" +
         HtmlEscape(cmd) + "</code><br>host: " + HtmlEscape(text(d["host"].value("cpu", Json()))) +
         ", " + HtmlEscape(text(d["host"].value("cores", Json()))) + " cores, " +
         HtmlEscape(text(d["host"].value("kernel", Json()))) +
         "<br>server: " + HtmlEscape(text(d["server"].value("version", Json()))) + " " +
         HtmlEscape(text(d["server"].value("mode", Json()))) + " " +
         HtmlEscape(text(d["server"].value("os", Json()))) +
         (modules.empty() ? "" : "; modules: " + HtmlEscape(modules)) + "</dd>\n";
  }
  return h + "</dl>\n";
}

// What the charts draw, for the page's script.
Json chartData(const std::vector<ResultsFile>& files) {
  // Timeline x values start at the file's earliest second over all its runs, so runs of one file
  // share an axis: runs starting at seconds 1000 and 1060 begin at x 0 and 60. A file with no
  // timeline keeps t0 at 0.
  const std::vector<std::string> names = shownNames(files);
  Json spectrum = Json::array();
  Json timelines = Json::array();
  for (std::size_t fi = 0; fi < files.size(); ++fi) {
    const ResultsFile& f = files[fi];
    std::int64_t t0 = 0;
    bool any = false;
    for (const Json& r : f.doc["runs"])
      for (const Json& s : r["timeline"]) {
        const auto sec = s["second"].get<std::int64_t>();
        if (!any || sec < t0) t0 = sec;
        any = true;
      }
    Json series = Json::array();
    for (const Json& r : f.doc["runs"]) {
      const std::string label = names[fi] + " " + r["action"].get<std::string>();
      // Spectrum points pass through unchanged; the script drops the 100th percentile and spreads
      // the rest as -log10(1 - p/100).
      spectrum.push_back(Json{{"label", label}, {"points", r["spectrum"]}});
      Json points = Json::array();
      for (const Json& s : r["timeline"])
        points.push_back(
            Json::array({s["second"].get<std::int64_t>() - t0, s["ops"], s["p99_us"]}));
      series.push_back(Json{{"label", r["action"]}, {"points", std::move(points)}});
    }
    timelines.push_back(Json{{"name", names[fi]}, {"series", std::move(series)}});
  }
  // Latency against the rate achieved, probe by probe: response and service
  // time at the goal's percentile (microseconds), the bound, and the
  // capacity where a confirmation passed.
  Json capacity = Json::array();
  // Capacity entries are in file order over files with a capacity chart, the same order in which
  // ReportPage numbers the chart-capacity canvases.
  for (const ResultsFile& f : files) {
    if (!hasCapacityChart(f)) continue;
    const Json& c = f.doc["capacity"];
    const std::string pn = percentileName(c["percentile"]);
    Json response = Json::array(), service = Json::array(), closed = Json::array();
    Json mark = nullptr;
    const auto us = [](const Json& ns) {
      return ns.is_null() ? Json(nullptr) : Json(ns.get<std::int64_t>() / 1000.0);
    };
    for (const Json& p : c["probes"]) {
      // A probe without an achieved rate is skipped; one without a target rate is the closed loop
      // and goes only to the closed series.
      if (p["achieved"].is_null()) continue;
      if (p["rate"].is_null()) {  // the closed loop: service time at the peak
        closed.push_back(Json::array({p["achieved"], us(p["service_ns"])}));
        continue;
      }
      response.push_back(Json::array({p["achieved"], us(p["response_ns"]), p["passed"]}));
      service.push_back(Json::array({p["achieved"], us(p["service_ns"])}));
      // Capacity is marked at a confirmation probe that passed, unless the verdict is "none"; if
      // several qualify, the last one in the list is marked.
      if (p["confirmation"] == true && p["passed"] == true && c["verdict"] != "none")
        mark = Json::array({p["achieved"], us(p["response_ns"])});
    }
    capacity.push_back(Json{{"percentile", pn},
                            {"bound", c["bound_ns"].get<std::int64_t>() / 1000.0},
                            {"boundText", DurationText(c["bound_ns"].get<std::int64_t>())},
                            {"rate", c["rate"]},
                            {"response", std::move(response)},
                            {"service", std::move(service)},
                            {"closed", std::move(closed)},
                            {"capacity", std::move(mark)}});
  }
  Json throughput = Json::array();
  // Three series per action (p50, p99, p99.9), each point [qps, latency in µs], in the order
  // rateSeries found the runs.
  for (const auto& [action, runs] : rateSeries(files)) {
    for (const auto& [key, name] : {std::pair{"p50", "p50"}, {"p99", "p99"}, {"p999", "p99.9"}}) {
      Json points = Json::array();
      for (const Json* r : runs)
        points.push_back(
            Json::array({(*r)["qps"], (*r)["latency_ns"][key].get<std::int64_t>() / 1000.0}));
      throughput.push_back(Json{{"label", action + " " + name}, {"points", std::move(points)}});
    }
  }
  // The count lets the script tell when every chart has drawn; it must equal the canvases
  // ReportPage writes.
  return Json{{"charts", ReportChartCount(files)},
              {"spectrum", std::move(spectrum)},
              {"timelines", std::move(timelines)},
              {"throughput", std::move(throughput)},
              {"capacity", std::move(capacity)},
              {"categories", categoryChart(files)}};
}

// In the summary table the ratio span is a block, so it sits under the figure rather than widening
// the column.
constexpr char kStyle[] = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 2px 6px; }
th { background: #f0f0f0; }
td.num { text-align: right; white-space: nowrap; }
.ratio { color: #777; font-size: 85%; }
.wide { max-width: 100%; overflow-x: auto; }
#summary { font-size: 13px; }
#summary .ratio { display: block; }
.verdict { font-weight: bold; }
.chart { position: relative; height: 360px; max-width: 1100px; margin-bottom: 1.5em; }
dd { margin-bottom: .6em; }
code { word-break: break-all; }
)";

// Draws the charts from the data element; counts each chart's first drawing
// and marks the body once all have drawn.
constexpr char kScript[] = R"(
(function () {
  const data = JSON.parse(document.getElementById('report-data').textContent);
  const palette = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b',
                   '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];
  const colour = i => palette[i % palette.length];
  let drawn = 0;
  Chart.register({
    id: 'drawnCounter',
    afterRender(chart) {
      if (chart.$drawnCounted) return;
      chart.$drawnCounted = true;
      // The points this chart holds (those with a value), for a reader of the page:
      // {x, y} points, or the plain values of a bar chart.
      const value = p => (p !== null && typeof p === 'object' ? p.y : p);
      chart.canvas.setAttribute('data-points', String(chart.data.datasets.reduce(
          (n, d) => n + d.data.filter(p => value(p) !== null && value(p) !== undefined).length, 0)));
      if (++drawn === data.charts) document.body.setAttribute('data-charts', String(drawn));
    }
  });
  Chart.defaults.animation = false;
  Chart.defaults.maintainAspectRatio = false;
  Chart.defaults.parsing = false;
  const pct = n => n === 0 ? '0' : n === 1 ? '90' : '99' + (n > 2 ? '.' + '9'.repeat(n - 2) : '');
  const positive = v => (v === null || v <= 0) ? null : v;

  new Chart(document.getElementById('chart-spectrum'), {
    type: 'line',
    data: { datasets: data.spectrum.map((s, i) => ({
      label: s.label, borderColor: colour(i), backgroundColor: colour(i), pointRadius: 2,
      data: s.points.filter(p => p[0] < 100)
                    .map(p => ({ x: -Math.log10(1 - p[0] / 100), y: positive(p[1]) }))
    })) },
    options: { scales: {
      x: { type: 'linear', min: 0, max: 6,
           ticks: { stepSize: 1, callback: v => pct(v) + '%' },
           title: { display: true, text: 'percentile' } },
      y: { type: 'logarithmic', title: { display: true, text: 'latency (\u00b5s)' } }
    } }
  });

  data.timelines.forEach((t, i) => {
    const sets = [];
    t.series.forEach((s, j) => {
      // A line needs two points: a run of a second or two shows its points.
      const radius = s.points.length < 3 ? 3 : 0;
      sets.push({ label: s.label + ' ops/s', yAxisID: 'ops', borderColor: colour(2 * j),
                  backgroundColor: colour(2 * j), pointRadius: radius,
                  data: s.points.map(p => ({ x: p[0], y: p[1] })) });
      sets.push({ label: s.label + ' p99 (\u00b5s)', yAxisID: 'lat', borderColor: colour(2 * j + 1),
                  backgroundColor: colour(2 * j + 1), pointRadius: radius, borderDash: [4, 3],
                  data: s.points.map(p => ({ x: p[0], y: positive(p[2]) })) });
    });
    new Chart(document.getElementById('chart-timeline-' + i), {
      type: 'line', data: { datasets: sets },
      options: { scales: {
        x: { type: 'linear', title: { display: true, text: 'second of the run' } },
        ops: { type: 'linear', position: 'left', beginAtZero: true,
               title: { display: true, text: 'operations per second' } },
        lat: { type: 'logarithmic', position: 'right', grid: { drawOnChartArea: false },
               title: { display: true, text: 'p99 (\u00b5s)' } }
      } }
    });
  });

  if (data.throughput.length) {
    new Chart(document.getElementById('chart-throughput'), {
      type: 'line',
      data: { datasets: data.throughput.map((s, i) => ({
        label: s.label, borderColor: colour(i), backgroundColor: colour(i),
        data: s.points.slice().sort((a, b) => a[0] - b[0]).map(p => ({ x: p[0], y: positive(p[1]) }))
      })) },
      options: { scales: {
        x: { type: 'linear', title: { display: true, text: 'achieved rate (operations per second)' } },
        y: { type: 'logarithmic', title: { display: true, text: 'latency (\u00b5s)' } }
      } }
    });
  }

  data.capacity.forEach((c, i) => {
    const byRate = pts => pts.slice().sort((a, b) => a[0] - b[0]);
    const response = byRate(c.response), service = byRate(c.service);
    const xs = c.service.concat(c.closed).map(p => p[0]);
    const lo = Math.min(...xs), hi = Math.max(...xs);
    const sets = [
      { label: 'response ' + c.percentile, borderColor: colour(0), backgroundColor: colour(0),
        showLine: true, pointRadius: 5, borderWidth: 2,
        pointStyle: response.map(p => p[2] === false ? 'crossRot' : 'circle'),
        data: response.map(p => ({ x: p[0], y: positive(p[1]) })) },
      { label: 'service ' + c.percentile, borderColor: colour(1), backgroundColor: colour(1),
        showLine: true, pointRadius: 3, borderDash: [4, 3],
        data: service.map(p => ({ x: p[0], y: positive(p[1]) })) },
      { label: 'closed loop (the peak), ' + c.percentile, borderColor: colour(1),
        backgroundColor: colour(1), pointStyle: 'triangle', pointRadius: 6,
        data: c.closed.map(p => ({ x: p[0], y: positive(p[1]) })) },
      { label: 'bound ' + c.boundText, borderColor: colour(2), backgroundColor: colour(2),
        showLine: true, pointRadius: 0, borderWidth: 2, borderDash: [8, 4],
        data: [{ x: lo, y: c.bound }, { x: hi, y: c.bound }] }
    ];
    if (c.capacity)
      sets.push({ label: 'capacity ' + c.rate + '/s', borderColor: colour(3),
                  backgroundColor: colour(3), pointStyle: 'star', pointRadius: 12,
                  borderWidth: 3, data: [{ x: c.capacity[0], y: positive(c.capacity[1]) }] });
    new Chart(document.getElementById('chart-capacity-' + i), {
      type: 'scatter', data: { datasets: sets },
      options: { scales: {
        x: { type: 'linear', title: { display: true, text: 'achieved rate (searches per second)' } },
        y: { type: 'logarithmic', title: { display: true, text: c.percentile + ' (\u00b5s)' } }
      } }
    });
  });
  // p50 and p99 of each category, the runs side by side: a run's p50 in
  // its colour, its p99 in a lighter shade of it. Once drawn, the canvas
  // says how many bars it laid out (data-bars).
  if (data.categories) {
    const c = data.categories;
    new Chart(document.getElementById('chart-categories'), {
      type: 'bar',
      data: { labels: c.labels, datasets: c.sets.map(s => ({
        label: s.label, parsing: true, borderWidth: 1, borderColor: colour(s.run),
        backgroundColor: colour(s.run) + (s.p99 ? '66' : ''),
        data: s.values.map(positive)
      })) },
      options: { scales: {
        x: { type: 'category', title: { display: true, text: 'category' } },
        y: { type: 'logarithmic', title: { display: true, text: 'latency (\u00b5s)' } }
      } },
      plugins: [{
        id: 'barCount',
        afterRender(chart) {
          let bars = 0;
          chart.data.datasets.forEach((d, i) => chart.getDatasetMeta(i).data.forEach(e => {
            if (Number.isFinite(e.y) && Number.isFinite(e.base) && Math.abs(e.base - e.y) > 0) ++bars;
          }));
          chart.canvas.setAttribute('data-bars', String(bars));
        }
      }]
    });
  }
})();
)";

}  // namespace

// Escapes the five characters that matter in element content and in attributes quoted with either
// quote; each character is handled once, so "&lt;" in the input becomes "&amp;lt;".
std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One spectrum chart, one timeline per file, one throughput chart when any action has two rates or
// more, one per capacity file and one for categories when any run has them. Two files, one with a
// capacity search, no rate series, categories present: 1 + 2 + 0 + 1 + 1 = 5.
int ReportChartCount(const std::vector<ResultsFile>& files) {
  int capacity = 0;
  for (const ResultsFile& f : files) capacity += hasCapacityChart(f) ? 1 : 0;
  return 1 + static_cast<int>(files.size()) + (rateSeries(files).empty() ? 0 : 1) + capacity +
         (categoryRuns(files).empty() ? 0 : 1);
}

// files must not be empty: baseRun reads the first file. Every section is appended in page order;
// the script comes last because it looks up canvases already in the document.
std::string ReportPage(const std::vector<ResultsFile>& files) {
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>searchbench report</title>\n<style>";
  h += kStyle;
  h += "</style>\n<script>\n";
  // A script cannot hold "</script" however it is quoted; the library has
  // none, and would keep its meaning with the slash escaped.
  const std::string_view lib = kChartJs;
  // Each "</script" found is copied up to its "<", then "<\/" is written and copying resumes after
  // "</", so "a</script>b" becomes "a<\/script>b".
  for (std::size_t at = 0;;) {
    const std::size_t end = lib.find("</script", at);
    // With end at npos, substr from at takes the rest of the library.
    h += lib.substr(at, end == std::string_view::npos ? end : end - at);
    if (end == std::string_view::npos) break;
    h += "<\\/";
    at = end + 2;
  }
  h += "\n</script>\n</head>\n<body>\n<h1>searchbench report</h1>\n<h2>Runs</h2>\n";
  h += summaryTable(files);
  h += clientTables(files);
  h += "<h2>Latency spectrum</h2>\n<div class=\"chart\"><canvas "
       "id=\"chart-spectrum\"></canvas></div>\n";
  // The same shortened names as the summary table and chartData, so headings and chart labels
  // match.
  const std::vector<std::string> names = shownNames(files);
  for (std::size_t i = 0; i < files.size(); ++i)
    h += "<h2 title=\"" + HtmlEscape(files[i].name) + "\">Timeline: " + HtmlEscape(names[i]) +
         "</h2>\n<div class=\"chart\"><canvas id=\"chart-timeline-" + std::to_string(i) +
         "\"></canvas></div>\n";
  if (!rateSeries(files).empty())
    h += "<h2>Latency against throughput</h2>\n<div class=\"chart\"><canvas "
         "id=\"chart-throughput\"></canvas></div>\n";
  // Capacity canvases are numbered over capacity files only: with files 0 and 2 having one, they
  // get chart-capacity-0 and chart-capacity-1, the indexes of data.capacity.
  int capacityCharts = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!hasCapacityChart(files[i])) continue;
    h += "<h2 title=\"" + HtmlEscape(files[i].name) + "\">Capacity: " + HtmlEscape(names[i]) +
         "</h2>\n<p class=\"verdict\">" + HtmlEscape(capacityVerdict(files[i].doc["capacity"])) +
         "</p>\n<div class=\"chart\"><canvas id=\"chart-capacity-" +
         std::to_string(capacityCharts++) + "\"></canvas></div>\n";
  }
  h += categoryTables(files);
  h += queryTables(files);
  h += "<h2>Files</h2>\n";
  h += fileList(files);
  // A JSON script element is not run; the drawing script reads its text and parses it.
  h += "<script type=\"application/json\" id=\"report-data\">";
  h += scriptJson(chartData(files));
  // Chart.js in the head is already loaded here, and every canvas lies above, so the script can
  // draw at once.
  h += "</script>\n<script>";
  h += kScript;
  h += "</script>\n</body></html>\n";
  return h;
}

}  // namespace searchbench
