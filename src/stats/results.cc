/*
 * Turns what a run computed into the results JSON document. The summary functions derive
 * percentiles from latencies or histograms by PercentileIndex, with p50 always taken at position n
 * / 2. appendRun builds each run's object partly with ordered_json and partly by hand: it trims
 * the closing brace of one dumped object, appends the histogram text, then turns the next dumped
 * object's opening brace into a comma. ResultsJson renders each top-level member to text, keeps
 * secret options out of settings and command, and FrameResults joins members and runs one a line.
 * WriteResults passes the finished text to WriteFileAtomically.
 */
#include "stats/results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/walltime.h"

namespace searchbench {


namespace {

using Json = nlohmann::ordered_json;

// The sample at position i (0-based) of the ascending samples h holds.
std::uint64_t atPosition(const LatencyHistogram& h, std::uint64_t i) {
  // Walks the running total of counts. For h = {(100,2),(200,3)} and i = 2, seen becomes 2 (2 < 2
  // fails), then 5, so it returns 200. A position past the total falls back to the largest value,
  // and an empty histogram gives 0.
  std::uint64_t seen = 0;
  for (const auto& [us, count] : h) {
    seen += count;
    if (i < seen) return us;
  }
  return h.empty() ? 0 : h.back().first;
}

Json optionalJson(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
template <class T>
Json optionalNumber(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The value of "key:value" in the lines of an INFO reply.
std::optional<std::string> infoField(const std::string& info, const std::string& key) {
  std::size_t pos = 0;
  // Lines are split on '\n' and a trailing '\r' is dropped, so CRLF replies match too. The key
  // must be followed directly by ':', so a longer name that begins with the key never matches. The
  // first match wins, and "key:" alone yields an empty string.
  while (pos < info.size()) {
    std::size_t end = info.find('\n', pos);
    if (end == std::string::npos) end = info.size();
    std::string line = info.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':')
      return line.substr(key.size() + 1);
    pos = end + 1;
  }
  return std::nullopt;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  // Whole seconds in UTC; any fraction of the second is dropped.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Texts from outside (a query, an argument) may hold any bytes; invalid UTF-8
// is replaced rather than refused.
std::string dumpJson(const Json& j) {
  // An indent of -1 gives compact one-line text, which FrameResults relies on to keep one member
  // or run a line.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The histogram's pairs, written directly: it can hold a pair for most
// samples, and a JSON tree of it would cost several times the pairs.
void appendHistogram(const LatencyHistogram& h, std::string* out) {
  // 24 bytes hold the 20 digits of the largest uint64_t; to_chars writes no terminator, so only up
  // to ptr is appended.
  char buf[24];
  auto put = [&](std::uint64_t v) {
    out->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  out->push_back('[');
  for (std::size_t i = 0; i < h.size(); ++i) {
    out->append(i ? ",[" : "[");
    put(h[i].first);
    out->push_back(',');
    put(h[i].second);
    out->push_back(']');
  }
  out->push_back(']');
}

void appendRun(const ResultRow& r, std::string* out) {
  const auto& t = r.metrics.Time;
  Json lat;
  lat["cumulative"] = t.Cumulative;
  lat["hmean"] = t.HMean;
  lat["avg"] = t.Avg;
  lat["p50"] = t.P50;
  lat["p75"] = t.P75;
  // p90 and p9999 are not among the Metrics fields, so they come from the histogram in
  // microseconds and are scaled to nanoseconds like the rest of latency_ns.
  lat["p90"] = static_cast<std::int64_t>(HistogramPercentile(r.histogram, 0.90) * 1000);
  lat["p95"] = t.P95;
  lat["p99"] = t.P99;
  lat["p999"] = t.P999;
  lat["p9999"] = static_cast<std::int64_t>(HistogramPercentile(r.histogram, 0.9999) * 1000);
  lat["long5p"] = t.Long5p;
  lat["short5p"] = t.Short5p;
  lat["max"] = t.Max;
  lat["min"] = t.Min;
  lat["stddev"] = t.StdDev;
  lat["range"] = t.Range;

  Json spectrum = Json::array();
  for (const auto& [pct, us] : SpectrumOf(r.histogram)) spectrum.push_back(Json::array({pct, us}));
  Json timeline = Json::array();
  for (const TimelineSecond& s : r.timeline) {
    Json o;
    o["second"] = s.second;
    o["ops"] = s.ops;
    o["p50_us"] = optionalNumber(s.p50Us);
    o["p99_us"] = optionalNumber(s.p99Us);
    o["max_us"] = optionalNumber(s.maxUs);
    timeline.push_back(std::move(o));
  }

  Json run;
  run["action"] = r.action;
  run["samples"] = r.metrics.Samples;
  run["time_s"] = r.totalTime;
  run["qps"] = std::isfinite(r.qps) ? Json(r.qps) : Json(nullptr);
  run["target_rate"] =
      r.targetRate != 0 ? Json(static_cast<double>(r.targetRate)) : Json(nullptr);
  run["latency_ns"] = std::move(lat);
  // The dumped object ends in '}'. Popping it leaves the object open, so "histogram_us" becomes a
  // member of the same object.
  std::string head = dumpJson(run);  // {"action":...,"latency_ns":{...}}
  head.pop_back();
  *out += head;
  *out += ",\"histogram_us\":";
  appendHistogram(r.histogram, out);
  // Reset to a fresh object so the second dump holds only the members that follow the histogram.
  run = Json::object();
  run["spectrum"] = std::move(spectrum);
  run["timeline"] = std::move(timeline);
  if (r.queries) {
    Json qs = Json::array();
    for (const QueryResult& q : *r.queries) {
      Json o;
      o["text"] = q.text;
      o["samples"] = q.samples;
      o["p50"] = optionalNumber(q.p50);
      o["p99"] = optionalNumber(q.p99);
      o["max"] = q.max;
      if (q.category) {
        o["category"] = *q.category;
        o["matched"] = optionalNumber(q.matched);
      }
      qs.push_back(std::move(o));
    }
    run["queries"] = std::move(qs);
  }
  if (r.clientCpu)
    run["client_cpu_s"] = Json{{"user", r.clientCpu->userS}, {"system", r.clientCpu->systemS}};
  std::string tail = dumpJson(run);  // {"spectrum":...}
  // The tail's opening '{' becomes ',', which continues the object left open above and closes it
  // with the tail's own '}'.
  tail[0] = ',';
  *out += tail;
  // With categories, the closing '}' is popped again, the categories array is appended, and "]}"
  // closes both the array and the run.
  if (!r.categories) return;
  // Each category's histogram written as the run's is.
  out->pop_back();
  *out += ",\"categories\":[";
  for (std::size_t i = 0; i < r.categories->size(); ++i) {
    const CategoryResult& c = (*r.categories)[i];
    Json o;
    o["name"] = c.name;
    o["samples"] = c.samples;
    o["p50"] = optionalNumber(c.p50);
    o["p99"] = optionalNumber(c.p99);
    o["max"] = c.max;
    o["matched"] = optionalNumber(c.matched);
    std::string head = dumpJson(o);
    head.pop_back();
    if (i > 0) out->push_back(',');
    *out += head;
    *out += ",\"histogram_us\":";
    appendHistogram(c.histogram, out);
    out->push_back('}');
  }
  *out += "]}";
}

Json capacityJson(const CapacityResult& c) {
  Json probes = Json::array();
  for (const CapacityProbeResult& p : c.probes) {
    Json o;
    o["run"] = p.run;
    o["rate"] = optionalNumber(p.rate);
    o["confirmation"] = p.confirmation;
    o["achieved"] = std::isfinite(p.achieved) ? Json(p.achieved) : Json(nullptr);
    o["response_ns"] = optionalNumber(p.responseNs);
    o["service_ns"] = optionalNumber(p.serviceNs);
    o["passed"] = optionalNumber(p.passed);
    probes.push_back(std::move(o));
  }
  Json o;
  // 99 as 99, 99.9 as 99.9.
  o["percentile"] = c.percentile == std::floor(c.percentile) && std::abs(c.percentile) < 1e15
                        ? Json(static_cast<std::int64_t>(c.percentile))
                        : Json(c.percentile);
  o["bound_ns"] = c.boundNs;
  o["rate"] = optionalNumber(c.rate);
  o["confirmed_s"] = optionalNumber(c.confirmedS);
  o["verdict"] = c.verdict;
  o["probes"] = std::move(probes);
  return o;
}

}  // namespace

// nth_element reorders v on each call, but every call places the right element at its index, so
// the order of the p99 and p50 calls does not matter. The maximum is read by a separate scan.
TimelineSecond SummarizeSecond(std::int64_t second, std::vector<std::uint64_t>& v) {
  TimelineSecond t;
  t.second = second;
  t.ops = v.size();
  if (v.empty()) return t;
  const auto n = static_cast<std::int64_t>(v.size());
  auto at = [&](std::int64_t i) {
    std::nth_element(v.begin(), v.begin() + i, v.end());
    return v[static_cast<std::size_t>(i)];
  };
  t.maxUs = *std::max_element(v.begin(), v.end());
  t.p99Us = at(PercentileIndex(0.99, n));
  t.p50Us = at(n / 2);
  return t;
}

std::uint64_t HistogramPercentile(const LatencyHistogram& h, double q) {
  std::uint64_t n = 0;
  for (const auto& e : h) n += e.second;
  if (n == 0) return 0;
  // Only q == 0.5 bypasses PercentileIndex, matching Calc's P50 at n / 2. Every other q, including
  // 0 and 1, goes through PercentileIndex, and atPosition clamps a position past the end to the
  // last value.
  const std::uint64_t i =
      q == 0.5 ? n / 2
               : static_cast<std::uint64_t>(PercentileIndex(q, static_cast<std::int64_t>(n)));
  return atPosition(h, i);
}

std::vector<std::pair<double, std::uint64_t>> SpectrumOf(const LatencyHistogram& h) {
  std::vector<std::pair<double, std::uint64_t>> out;
  out.emplace_back(0.0, HistogramPercentile(h, 0.0));
  // rest halves from 50 while 100 - rest ≤ 99.9999, that is while rest ≥ 0.0001. That gives 19
  // points, 50, 75, 87.5 up to about 99.99981 (rest = 50 / 2^18), so 21 entries in all with 0 and
  // 100.
  for (double rest = 50; 100 - rest <= 99.9999; rest /= 2) {
    const double p = 100 - rest;
    out.emplace_back(p, HistogramPercentile(h, p / 100));
  }
  out.emplace_back(100.0, HistogramPercentile(h, 1.0));
  return out;
}

QueryResult SummarizeQuery(std::string text, std::span<std::uint64_t> latenciesUs) {
  QueryResult q;
  q.text = std::move(text);
  q.samples = latenciesUs.size();
  if (latenciesUs.empty()) return q;
  // Sorting reorders the caller's span. Each latency is multiplied by 1000 to turn whole
  // microseconds into nanoseconds, and max is the last element.
  std::sort(latenciesUs.begin(), latenciesUs.end());
  const auto n = static_cast<std::int64_t>(latenciesUs.size());
  auto ns = [&](std::int64_t i) {
    return static_cast<std::int64_t>(latenciesUs[static_cast<std::size_t>(i)] * 1000);
  };
  q.p50 = ns(n / 2);
  q.p99 = ns(PercentileIndex(0.99, n));
  q.max = ns(n - 1);
  return q;
}

QueryResult SummarizeQuery(std::string text, const LatencyHistogram& h) {
  QueryResult q;
  q.text = std::move(text);
  // Each ns call rescans the histogram through atPosition, so the three percentiles cost three
  // linear passes.
  for (const auto& e : h) q.samples += e.second;
  if (q.samples == 0) return q;
  const auto n = static_cast<std::int64_t>(q.samples);
  auto ns = [&](std::uint64_t i) { return static_cast<std::int64_t>(atPosition(h, i) * 1000); };
  q.p50 = ns(q.samples / 2);
  q.p99 = ns(static_cast<std::uint64_t>(PercentileIndex(0.99, n)));
  q.max = ns(q.samples - 1);
  return q;
}

CategoryResult SummarizeCategory(std::string name, LatencyHistogram h) {
  CategoryResult c;
  c.name = std::move(name);
  const Metrics m = HistogramMetrics(h);
  // p50, p99 and max are copied only when there are samples, so an empty category keeps p50 and
  // p99 absent and max at 0.
  c.samples = static_cast<std::uint64_t>(m.Samples);
  if (c.samples > 0) {
    c.p50 = m.Time.P50;
    c.p99 = m.Time.P99;
    c.max = m.Time.Max;
  }
  c.histogram = std::move(h);
  return c;
}

// totals arrives by value, so nth_element never reorders the caller's data. For {5,1,3,9}, mid is
// index 2, which in ascending order 1,3,5,9 holds 5.
std::optional<std::int64_t> MedianMatched(std::vector<std::int64_t> totals) {
  if (totals.empty()) return std::nullopt;
  const auto mid = totals.begin() + static_cast<std::ptrdiff_t>(totals.size() / 2);
  std::nth_element(totals.begin(), mid, totals.end());
  return *mid;
}

HostInfo ReadHostInfo() {
  HostInfo h;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    // Only the first "model name" line is used, with the blanks after its colon trimmed. If the
    // file cannot be opened, the loop reads nothing and cpu stays absent.
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    h.cpu = v;
    break;
  }
  // sysconf returns -1 on failure, which is recorded as 0 cores.
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  h.cores = n > 0 ? n : 0;
  struct utsname u;
  if (::uname(&u) == 0) h.kernel = std::string(u.sysname) + " " + u.release;
  return h;
}

std::vector<std::string> RedactArgs(const std::vector<std::string>& args,
                                    const std::vector<std::string>& secretOptions) {
  std::vector<std::string> out = args;
  auto secret = [&](const std::string& name) {
    return std::find(secretOptions.begin(), secretOptions.end(), name) != secretOptions.end();
  };
  // Index 0, the program name, is skipped. The scan stops at the first argument that is not an
  // option, at a lone "-" or at "--"; anything after that stays unredacted.
  for (std::size_t i = 1; i < out.size(); ++i) {
    const std::string& a = out[i];
    if (a.size() < 2 || a[0] != '-' || a == "--") break;  // the options end here
    const std::size_t dashes = a[1] == '-' ? 2 : 1;
    const std::size_t eq = a.find('=');
    // With npos as the length, substr takes the rest of the argument. With '=', the length eq -
    // dashes stops before it, so "--p=x" gives the name "p" and becomes "--p=***".
    const std::string name = a.substr(dashes, eq == std::string::npos ? eq : eq - dashes);
    if (eq != std::string::npos) {
      if (secret(name)) out[i] = a.substr(0, eq + 1) + "***";
      continue;
    }
    // Every option takes a value: the next argument is this one's.
    if (i + 1 < out.size()) {
      if (secret(name)) out[i + 1] = "***";
      ++i;
    }
  }
  return out;
}

std::string RunJson(const ResultRow& run) {
  std::string out;
  appendRun(run, &out);
  return out;
}

std::string ResultsJson(const ResultsDocument& doc) {
  Json settings = Json::object();
  // Secret options are dropped entirely here, while the command keeps them with their values
  // masked.
  for (const auto& [name, value] : doc.settings) {
    if (std::find(doc.secretOptions.begin(), doc.secretOptions.end(), name) ==
        doc.secretOptions.end())
      settings[name] = value;
  }
  Json modules = nullptr;
  if (doc.server.modules) {
    modules = Json::array();
    for (const ServerModule& m : *doc.server.modules)
      modules.push_back(Json{{"name", m.name}, {"version", m.version}});
  }
  // Each server field is null when INFO was refused, and also when the reply lacks that line.
  auto info = [&](const char* key) -> Json {
    if (!doc.server.info) return nullptr;
    return optionalJson(infoField(*doc.server.info, key));
  };
  Json server{{"version", info("redis_version")},
              {"mode", info("redis_mode")},
              {"os", info("os")},
              {"modules", std::move(modules)}};
  Json host{{"cpu", optionalJson(doc.host.cpu)},
            {"cores", doc.host.cores},
            {"kernel", optionalJson(doc.host.kernel)}};

  std::vector<std::string> runs;
  runs.reserve(doc.runs.size());
  for (const ResultRow& r : doc.runs) runs.push_back(RunJson(r));
  std::vector<std::pair<std::string, std::string>> members = {
      {"schema", dumpJson(kResultsSchema)},
      {"tool", dumpJson(Json{{"name", doc.toolName}, {"version", doc.toolVersion}})},
      {"started", dumpJson(rfc3339(doc.started))},
      {"command", dumpJson(RedactArgs(doc.args, doc.secretOptions))},
      {"settings", dumpJson(settings)},
      {"host", dumpJson(host)},
      {"server", dumpJson(server)}};
  // PlanJson already returns JSON text, so it is added without another dump. plan and capacity
  // follow the fixed members when set.
  if (doc.plan) members.emplace_back("plan", PlanJson(*doc.plan));
  if (doc.capacity) members.emplace_back("capacity", dumpJson(capacityJson(*doc.capacity)));
  return FrameResults(members, runs);
}

std::string PlanJson(const ResultsPlan& plan) {
  Json j;
  j["clients"] = plan.clients;
  j["client"] = plan.client;
  // start_at is null when the plan has no start time.
  j["start_at"] = plan.startAtNs ? Json(WallTimeText(*plan.startAtNs)) : Json(nullptr);
  j["released_at"] = WallTimeText(plan.releasedAtNs);
  return dumpJson(j);
}

Status WriteResults(const std::string& path, const ResultsDocument& doc) {
  return WriteFileAtomically(path, ResultsJson(doc), "results");
}

std::string FrameResults(const std::vector<std::pair<std::string, std::string>>& members,
                         const std::vector<std::string>& runs) {
  std::string out = "{\n";
  // Every member ends in ",\n" because "runs" always follows as the last member.
  for (const auto& [name, json] : members) {
    out += "\"";
    out += name;
    out += "\": ";
    out += json;
    out += ",\n";
  }
  out += "\"runs\": [";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += runs[i];
  }
  // With no runs the output ends "\"runs\": []\n}\n"; otherwise each run sits on its own line.
  out += runs.empty() ? "]\n}\n" : "\n]\n}\n";
  return out;
}

}  // namespace searchbench
