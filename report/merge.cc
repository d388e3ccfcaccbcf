#include "report/merge.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "stats/results.h"
#include "stats/tachymeter.h"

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

ResultRow mergeRun(const std::vector<ResultsFile>& files, std::size_t index) {
  ResultRow out;
  std::map<std::uint64_t, std::uint64_t> hist;
  std::map<std::int64_t, std::pair<TimelineSecond, int>> seconds;  // and how many files had ops
  std::map<std::string, std::pair<QueryResult, int>> queries;
  std::vector<std::string> queryOrder;
  bool anyQueries = false, allRates = true, allQps = true;
  double rate = 0;
  for (const ResultsFile& f : files) {
    const Json& r = f.doc["runs"][index];
    out.action = r["action"].get<std::string>();
    for (const Json& p : r["histogram_us"])
      hist[p[0].get<std::uint64_t>()] += p[1].get<std::uint64_t>();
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
        auto [it, fresh] = queries.try_emplace(text);
        if (fresh) queryOrder.push_back(text);
        QueryResult& m = it->second.first;
        m.text = text;
        m.samples += q["samples"].get<std::uint64_t>();
        m.p50 = optionalOf<std::int64_t>(q["p50"]);
        m.p99 = optionalOf<std::int64_t>(q["p99"]);
        m.max = std::max(m.max, q["max"].get<std::int64_t>());
        ++it->second.second;
      }
    }
  }
  if (!allQps) out.qps = std::numeric_limits<double>::infinity();  // written as null
  if (allRates) out.targetRate = static_cast<std::uint64_t>(rate);

  // The figures by the table's own rules: the merged samples through Calc.
  std::uint64_t total = 0;
  for (const auto& [us, count] : hist) total += count;
  auto store = Tachymeter::New(Config{.Size = static_cast<std::int64_t>(total)});
  for (const auto& [us, count] : hist)
    for (std::uint64_t i = 0; i < count; ++i) store->AddTime(static_cast<std::int64_t>(us * 1000));
  out.metrics = store->Calc();
  store.reset();
  out.histogram.assign(hist.begin(), hist.end());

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
  const std::string out = FrameResults({{"schema", json(first["schema"])},
                                        {"tool", json(first["tool"])},
                                        {"started", json(started)},
                                        {"command", json(first["command"])},
                                        {"settings", json(first["settings"])},
                                        {"host", json(first["host"])},
                                        {"server", json(first["server"])},
                                        {"merged_from", json(names)}},
                                       runs);
  return {out, Status()};
}

}  // namespace searchbench
