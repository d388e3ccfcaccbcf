#include "report/merge.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "base/walltime.h"
#include "stats/histogram.h"
#include "stats/results.h"

namespace searchbench {

namespace {

Status refuse(const ResultsFile& b, const ResultsFile& a, const std::string& why) {
  return Status::Error("cannot merge " + b.name + " with " + a.name + ": " + why);
}

Status compatible(const ResultsFile& a, const ResultsFile& b) {
  const std::string& ea = a.doc["settings"]["e"].get_ref<const std::string&>();
  const std::string& eb = b.doc["settings"]["e"].get_ref<const std::string&>();
  if (ea != eb) return refuse(b, a, "engine " + eb + ", not " + ea);
  const Json& ra = a.doc["runs"];
  const Json& rb = b.doc["runs"];
  if (ra.size() != rb.size())
    return refuse(b, a, std::to_string(rb.size()) + " runs, not " + std::to_string(ra.size()));
  for (std::size_t i = 0; i < ra.size(); ++i) {
    const std::string& x = ra[i]["action"].get_ref<const std::string&>();
    const std::string& y = rb[i]["action"].get_ref<const std::string&>();
    if (x != y) return refuse(b, a, "run " + std::to_string(i + 1) + " is " + y + ", not " + x);
  }
  return Status();
}

template <class T>
std::optional<T> optionalOf(const Json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<T>();
}

// ---- A plan's files (-client I/N): one each, the same settings. ----

// The settings a plan's clients may differ in: their number and where each
// writes its file.
bool ownToEachClient(const std::string& option) {
  return option == "client" || option == "results";
}

// An option's value as the refusal shows it: quoted when empty or spaced.
std::string settingText(const Json* v) {
  if (v == nullptr) return "(not set)";
  const std::string text = v->is_string() ? v->get<std::string>() : v->dump();
  if (text.empty() || text.find_first_of(" \t\"") != std::string::npos) return Json(text).dump();
  return text;
}

std::string clientText(const Json& plan) {
  return "client " + plan["client"].dump() + " of " + plan["clients"].dump();
}

// The plan's files by client number, checked to be one plan: every file a
// client of the same N, each client once, the same settings but the own
// ones. None when no file is a client of a plan of several (files written
// without -client, or before plans were recorded): they merge as ever.
Result<std::optional<std::vector<const ResultsFile*>>> planFiles(
    const std::vector<ResultsFile>& files) {
  auto refused = [](const std::string& why) {
    return Result<std::optional<std::vector<const ResultsFile*>>>{
        std::nullopt, Status::Error("cannot merge: " + why)};
  };
  auto inPlan = [](const ResultsFile& f) {
    return f.doc.contains("plan") &&
           (f.doc["plan"]["clients"].get<std::uint64_t>() > 1 || f.doc["plan"]["client"].is_null());
  };
  const ResultsFile* first = nullptr;
  for (const ResultsFile& f : files)
    if (inPlan(f)) {
      first = &f;
      break;
    }
  if (first == nullptr) return {std::nullopt, Status()};
  const auto n = first->doc["plan"]["clients"].get<std::uint64_t>();
  std::vector<const ResultsFile*> byClient(n, nullptr);
  for (const ResultsFile& f : files) {
    if (!inPlan(f))
      return refused(f.name + " is no client of a plan; " + first->name + " is " +
                     clientText(first->doc["plan"]));
    const Json& plan = f.doc["plan"];
    if (plan["client"].is_null())
      return refused(f.name + " is already the merge of a plan's files");
    if (plan["clients"].get<std::uint64_t>() != n)
      return refused(first->name + " is " + clientText(first->doc["plan"]) + ", " + f.name + " " +
                     clientText(plan));
    const auto client = plan["client"].get<std::uint64_t>();
    if (client >= n) return refused(f.name + " is " + clientText(plan));
    if (byClient[client] != nullptr)
      return refused(byClient[client]->name + " and " + f.name + " are both client " +
                     std::to_string(client));
    byClient[client] = &f;
  }
  for (std::uint64_t i = 0; i < n; ++i)
    if (byClient[i] == nullptr)
      return refused("client " + std::to_string(i) + " of " + std::to_string(n) + " is missing");
  // Every setting of every file against the first file's.
  for (const ResultsFile& f : files) {
    for (const Json* from : {&first->doc["settings"], &f.doc["settings"]})
      for (const auto& [option, value] : from->items()) {
        if (ownToEachClient(option)) continue;
        const auto a = first->doc["settings"].find(option);
        const auto b = f.doc["settings"].find(option);
        const Json* va = a == first->doc["settings"].end() ? nullptr : &*a;
        const Json* vb = b == f.doc["settings"].end() ? nullptr : &*b;
        if (va != nullptr && vb != nullptr && *va == *vb) continue;
        return refused("settings differ: -" + option + " " + settingText(va) + " in " +
                       first->name + ", -" + option + " " + settingText(vb) + " in " + f.name);
      }
  }
  return {byClient, Status()};
}

// The merged file's plan: the clients' number and start time, the first
// release and the spread of the releases, and each client's figures of each
// run (samples, qps, p99), so that a client that held the others back shows.
std::string mergedPlanJson(const std::vector<const ResultsFile*>& byClient) {
  const Json& plan0 = byClient[0]->doc["plan"];
  std::int64_t firstNs = 0, lastNs = 0;
  std::string firstText;
  Json clients = Json::array();
  for (std::size_t i = 0; i < byClient.size(); ++i) {
    const Json& doc = byClient[i]->doc;
    const std::string released = doc["plan"]["released_at"].get<std::string>();
    // Written by the program to the microsecond; a time it cannot read
    // counts as the first client's.
    auto [ns, err] = ParseWallTime(released);
    if (!err.Ok()) ns = firstNs;
    if (i == 0 || ns < firstNs) firstNs = ns, firstText = released;
    if (i == 0 || ns > lastNs) lastNs = ns;
    Json runs = Json::array();
    for (const Json& r : doc["runs"])
      runs.push_back(Json{{"action", r["action"]},
                          {"samples", r["samples"]},
                          {"qps", r["qps"]},
                          {"p99", r["latency_ns"]["p99"]}});
    clients.push_back(Json{{"client", i},
                           {"file", byClient[i]->name},
                           {"released_at", released},
                           {"runs", std::move(runs)}});
  }
  Json out{{"clients", byClient.size()},
           {"client", nullptr},
           {"start_at", plan0["start_at"]},
           {"released_at", firstText},
           {"release_spread_us", (lastNs - firstNs) / 1000},
           {"by_client", std::move(clients)}};
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A file's histogram as a LatencyHistogram: ascending, as the program
// writes it; a file written otherwise is sorted (MergeHistograms adds up a
// latency listed twice).
LatencyHistogram histogramOf(const Json& pairs) {
  LatencyHistogram h;
  h.reserve(pairs.size());
  for (const Json& p : pairs) h.emplace_back(p[0].get<std::uint64_t>(), p[1].get<std::uint64_t>());
  if (!std::is_sorted(h.begin(), h.end())) std::sort(h.begin(), h.end());
  return h;
}

ResultRow mergeRun(const std::vector<ResultsFile>& files, std::size_t index) {
  ResultRow out;
  std::map<std::int64_t, std::pair<TimelineSecond, int>> seconds;  // and how many files had ops
  std::map<std::string, std::pair<QueryResult, int>> queries;
  std::vector<std::string> queryOrder;
  std::map<std::string, LatencyHistogram> categories;
  std::vector<std::string> categoryOrder;
  bool anyQueries = false, allRates = true, allQps = true;
  double rate = 0;
  for (const ResultsFile& f : files) {
    const Json& r = f.doc["runs"][index];
    out.action = r["action"].get<std::string>();
    out.histogram = MergeHistograms(out.histogram, histogramOf(r["histogram_us"]));
    out.totalTime = std::max(out.totalTime, r["time_s"].get<double>());
    if (r["qps"].is_null()) {
      allQps = false;
    } else {
      out.qps += r["qps"].get<double>();
    }
    if (r["target_rate"].is_null()) {
      allRates = false;
    } else {
      rate += r["target_rate"].get<double>();
    }
    for (const Json& s : r["timeline"]) {
      const auto second = s["second"].get<std::int64_t>();
      auto [it, fresh] = seconds.try_emplace(second);
      TimelineSecond& t = it->second.first;
      t.second = second;
      const auto ops = s["ops"].get<std::uint64_t>();
      if (ops == 0) continue;
      t.ops += ops;
      t.p50Us = optionalOf<std::uint64_t>(s["p50_us"]);
      t.p99Us = optionalOf<std::uint64_t>(s["p99_us"]);
      const auto mx = optionalOf<std::uint64_t>(s["max_us"]);
      if (mx && (!t.maxUs || *mx > *t.maxUs)) t.maxUs = mx;
      ++it->second.second;
    }
    if (r.contains("queries")) {
      anyQueries = true;
      for (const Json& q : r["queries"]) {
        const std::string text = q["text"].get<std::string>();
        // A query of a categorized file is the same query only in the same
        // category.
        const std::string key =
            q.contains("category") ? q["category"].get<std::string>() + '\n' + text : text;
        auto [it, fresh] = queries.try_emplace(key);
        if (fresh) queryOrder.push_back(key);
        QueryResult& m = it->second.first;
        m.text = text;
        m.samples += q["samples"].get<std::uint64_t>();
        m.p50 = optionalOf<std::int64_t>(q["p50"]);
        m.p99 = optionalOf<std::int64_t>(q["p99"]);
        m.max = std::max(m.max, q["max"].get<std::int64_t>());
        if (q.contains("category")) {
          m.category = q["category"].get<std::string>();
          // Every client searched the same index: the first total said.
          if (!m.matched) m.matched = optionalOf<std::int64_t>(q["matched"]);
        }
        ++it->second.second;
      }
    }
    if (r.contains("categories"))
      for (const Json& c : r["categories"]) {
        const std::string name = c["name"].get<std::string>();
        auto [it, fresh] = categories.try_emplace(name);
        if (fresh) categoryOrder.push_back(name);
        it->second = MergeHistograms(it->second, histogramOf(c["histogram_us"]));
      }
  }
  if (!allQps) out.qps = std::numeric_limits<double>::infinity();  // written as null
  if (allRates) out.targetRate = static_cast<std::uint64_t>(rate);

  // The figures by the table's own rules, from the merged histogram: what
  // Calc gives on the merged samples.
  out.metrics = HistogramMetrics(out.histogram);

  for (auto& [second, entry] : seconds) {
    auto& [t, contributors] = entry;
    if (contributors > 1) t.p50Us = t.p99Us = std::nullopt;
    out.timeline.push_back(t);
  }
  // A merged timeline has every second from its first to its last.
  std::vector<TimelineSecond> filled;
  for (const TimelineSecond& t : out.timeline) {
    while (!filled.empty() && filled.back().second + 1 < t.second) {
      TimelineSecond gap;
      gap.second = filled.back().second + 1;
      filled.push_back(gap);
    }
    filled.push_back(t);
  }
  out.timeline = std::move(filled);
  if (anyQueries) {
    out.queries.emplace();
    for (const std::string& text : queryOrder) {
      auto& [q, contributors] = queries[text];
      if (contributors > 1) q.p50 = q.p99 = std::nullopt;
      out.queries->push_back(q);
    }
  }
  // Categories: exact from their merged histograms; the median matched
  // over the merged queries, each distinct query of the category once.
  if (!categoryOrder.empty()) {
    out.categories.emplace();
    for (const std::string& name : categoryOrder) {
      CategoryResult c = SummarizeCategory(name, std::move(categories[name]));
      std::vector<std::int64_t> totals;
      if (out.queries)
        for (const QueryResult& q : *out.queries)
          if (q.category == name && q.matched) totals.push_back(*q.matched);
      c.matched = MedianMatched(std::move(totals));
      out.categories->push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace

Result<std::string> MergeResults(const std::vector<ResultsFile>& files) {
  if (files.empty()) return {"", Status::Error("nothing to merge")};
  // Each client of a capacity search chose its own probes' rates: their
  // runs are not the same load, and no merge of them is one.
  for (const ResultsFile& f : files)
    if (f.doc.contains("capacity"))
      return {"", Status::Error("cannot merge " + f.name +
                                ": a capacity search (-slo) chose its probes itself, so its "
                                "runs are not one load with another file's")};
  auto [plan, refused] = planFiles(files);
  if (!refused.Ok()) return {"", refused};
  for (std::size_t i = 1; i < files.size(); ++i) {
    Status st = compatible(files[0], files[i]);
    if (!st.Ok()) return {"", st};
  }
  const Json& first = files[0].doc;
  std::string started = first["started"].get<std::string>();
  for (const ResultsFile& f : files)  // RFC 3339 UTC texts order as their times
    started = std::min(started, f.doc["started"].get<std::string>());
  Json names = Json::array();
  for (const ResultsFile& f : files) names.push_back(f.name);

  auto json = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::vector<std::string> runs;
  for (std::size_t i = 0; i < first["runs"].size(); ++i) runs.push_back(RunJson(mergeRun(files, i)));
  std::vector<std::pair<std::string, std::string>> members = {{"schema", json(first["schema"])},
                                                              {"tool", json(first["tool"])},
                                                              {"started", json(started)},
                                                              {"command", json(first["command"])},
                                                              {"settings", json(first["settings"])},
                                                              {"host", json(first["host"])},
                                                              {"server", json(first["server"])}};
  if (plan) members.emplace_back("plan", mergedPlanJson(*plan));
  members.emplace_back("merged_from", json(names));
  const std::string out = FrameResults(members, runs);
  return {out, Status()};
}

}  // namespace searchbench
