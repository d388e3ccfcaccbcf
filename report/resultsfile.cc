/*
 * Loads a benchmark results file as JSON and checks its shape so that later readers can index it
 * without checking again. ParseResultsText parses the text, turns a parse fault into a message
 * with a line number, and rejects text whose schema member lacks the expected prefix or names
 * another version. It then runs checkDocument, which calls checkPlan, checkRun for each run and
 * checkCapacity, all built on need and needPairs. Each check stops at the first bad member and
 * returns an error naming its path, such as "runs[2].latency_ns.p99". LoadResultsFile reads the
 * bytes from disk and hands them to ParseResultsText.
 */
#include "report/resultsfile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "stats/results.h"

namespace searchbench {

namespace {

// The fault, if any, of one member: nullptr when it is what it must be.
using Check = bool (*)(const Json&);

bool isString(const Json& j) { return j.is_string(); }
// nlohmann counts unsigned values as integers too, so a negative value is the only integer this
// test rejects.
bool isCount(const Json& j) { return j.is_number_unsigned() || (j.is_number_integer() && j >= 0); }
bool isInteger(const Json& j) { return j.is_number_integer(); }
bool isNumber(const Json& j) { return j.is_number(); }
bool isNumberOrNull(const Json& j) { return j.is_number() || j.is_null(); }
bool isCountOrNull(const Json& j) { return j.is_null() || isCount(j); }
bool isIntegerOrNull(const Json& j) { return j.is_null() || j.is_number_integer(); }
bool isObject(const Json& j) { return j.is_object(); }
bool isStringOrNull(const Json& j) { return j.is_string() || j.is_null(); }
// A value of 0 passes isCount but fails here, so "clients": 0 is rejected.
bool isPositive(const Json& j) { return isCount(j) && j > 0; }
bool isArray(const Json& j) { return j.is_array(); }
bool isBool(const Json& j) { return j.is_boolean(); }
bool isBoolOrNull(const Json& j) { return j.is_null() || j.is_boolean(); }

// Matches on the function's address. Any check not listed, isArray included, falls through to "an
// array", so a new Check needs its own line here.
const char* kindOf(Check c) {
  if (c == isString) return "a text";
  if (c == isCount) return "a whole number of at least 0";
  if (c == isInteger) return "an integer";
  if (c == isNumber) return "a number";
  if (c == isNumberOrNull) return "a number or null";
  if (c == isCountOrNull) return "a whole number or null";
  if (c == isIntegerOrNull) return "an integer or null";
  if (c == isStringOrNull) return "a text or null";
  if (c == isPositive) return "a whole number of at least 1";
  if (c == isObject) return "an object";
  if (c == isBool) return "true or false";
  if (c == isBoolOrNull) return "true, false or null";
  return "an array";
}

// Checks member key of object o; the fault text names where (at.key).
Status need(const Json& o, const std::string& at, const char* key, Check c) {
  const auto it = o.find(key);
  // With at "runs[0]", key "qps" and isNumberOrNull, a string value gives "runs[0].qps: missing or
  // not a number or null". An empty at, used for top-level members, drops the dot.
  if (it == o.end() || !c(*it))
    return Status::Error(at + (at.empty() ? "" : ".") + key + ": missing or not " + kindOf(c));
  return Status();
}

// [a, b] pairs where a passes first and b passes second.
Status needPairs(const Json& a, const std::string& at, Check first, Check second) {
  // Callers run need(..., isArray) first, so a here is always an array; an empty array passes.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Json& p = a[i];
    if (!p.is_array() || p.size() != 2 || !first(p[0]) || !second(p[1]))
      return Status::Error(at + "[" + std::to_string(i) + "]: not a pair of " + kindOf(first) +
                           " and " + kindOf(second));
  }
  return Status();
}

// The do/while(0) makes the macro one statement, so it works after an unbraced if such as the plan
// and capacity lines.
#define CHECK(expr)            \
  do {                         \
    Status st_ = (expr);       \
    if (!st_.Ok()) return st_; \
  } while (0)

Status checkRun(const Json& r, const std::string& at) {
  if (!r.is_object()) return Status::Error(at + ": not an object");
  CHECK(need(r, at, "action", isString));
  CHECK(need(r, at, "samples", isCount));
  CHECK(need(r, at, "time_s", isNumber));
  CHECK(need(r, at, "qps", isNumberOrNull));
  CHECK(need(r, at, "target_rate", isNumberOrNull));
  // latency_ns must be proven an object before r["latency_ns"] is indexed below. A const nlohmann
  // lookup of a missing key is not allowed, so each need comes before the index it guards.
  CHECK(need(r, at, "latency_ns", isObject));
  for (const char* k : {"cumulative", "hmean", "avg", "p50", "p75", "p90", "p95", "p99", "p999",
                        "p9999", "long5p", "short5p", "max", "min", "stddev", "range"})
    CHECK(need(r["latency_ns"], at + ".latency_ns", k, isInteger));
  CHECK(need(r, at, "histogram_us", isArray));
  CHECK(needPairs(r["histogram_us"], at + ".histogram_us", isCount, isCount));
  CHECK(need(r, at, "spectrum", isArray));
  CHECK(needPairs(r["spectrum"], at + ".spectrum", isNumber, isCount));
  CHECK(need(r, at, "timeline", isArray));
  const Json& tl = r["timeline"];
  for (std::size_t i = 0; i < tl.size(); ++i) {
    const std::string here = at + ".timeline[" + std::to_string(i) + "]";
    if (!tl[i].is_object()) return Status::Error(here + ": not an object");
    CHECK(need(tl[i], here, "second", isInteger));
    CHECK(need(tl[i], here, "ops", isCount));
    for (const char* k : {"p50_us", "p99_us", "max_us"}) CHECK(need(tl[i], here, k, isCountOrNull));
  }
  // queries, categories and client_cpu_s are optional: each is checked only when present, but once
  // present it must be complete.
  if (r.contains("queries")) {
    CHECK(need(r, at, "queries", isArray));
    const Json& qs = r["queries"];
    for (std::size_t i = 0; i < qs.size(); ++i) {
      const std::string here = at + ".queries[" + std::to_string(i) + "]";
      if (!qs[i].is_object()) return Status::Error(here + ": not an object");
      CHECK(need(qs[i], here, "text", isString));
      CHECK(need(qs[i], here, "samples", isCount));
      CHECK(need(qs[i], here, "p50", isIntegerOrNull));
      CHECK(need(qs[i], here, "p99", isIntegerOrNull));
      CHECK(need(qs[i], here, "max", isInteger));
      // A query that has a category must also carry matched, which may be null.
      if (qs[i].contains("category")) {
        CHECK(need(qs[i], here, "category", isString));
        CHECK(need(qs[i], here, "matched", isCountOrNull));
      }
    }
  }
  if (r.contains("categories")) {
    CHECK(need(r, at, "categories", isArray));
    const Json& cs = r["categories"];
    for (std::size_t i = 0; i < cs.size(); ++i) {
      const std::string here = at + ".categories[" + std::to_string(i) + "]";
      if (!cs[i].is_object()) return Status::Error(here + ": not an object");
      CHECK(need(cs[i], here, "name", isString));
      CHECK(need(cs[i], here, "samples", isCount));
      CHECK(need(cs[i], here, "p50", isIntegerOrNull));
      CHECK(need(cs[i], here, "p99", isIntegerOrNull));
      CHECK(need(cs[i], here, "max", isInteger));
      CHECK(need(cs[i], here, "matched", isCountOrNull));
      CHECK(need(cs[i], here, "histogram_us", isArray));
      CHECK(needPairs(cs[i]["histogram_us"], here + ".histogram_us", isCount, isCount));
    }
  }
  if (r.contains("client_cpu_s")) {
    CHECK(need(r, at, "client_cpu_s", isObject));
    CHECK(need(r["client_cpu_s"], at + ".client_cpu_s", "user", isNumber));
    CHECK(need(r["client_cpu_s"], at + ".client_cpu_s", "system", isNumber));
  }
  return Status();
}

// A capacity search's member (older files have none): its probes name runs
// of the file.
Status checkCapacity(const Json& c, std::size_t runs) {
  const std::string at = "capacity";
  if (!c.is_object()) return Status::Error(at + ": not an object");
  CHECK(need(c, at, "percentile", isNumber));
  CHECK(need(c, at, "bound_ns", isInteger));
  CHECK(need(c, at, "rate", isCountOrNull));
  CHECK(need(c, at, "confirmed_s", isNumberOrNull));
  CHECK(need(c, at, "verdict", isString));
  if (!c.contains("probes")) return Status();
  CHECK(need(c, at, "probes", isArray));
  const Json& probes = c["probes"];
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const std::string here = at + ".probes[" + std::to_string(i) + "]";
    const Json& p = probes[i];
    if (!p.is_object()) return Status::Error(here + ": not an object");
    CHECK(need(p, here, "run", isCount));
    // The run member is already known to be a non-negative integer, so get<uint64_t> is sound.
    // With 3 runs, run 3 gives "capacity.probes[0].run: 3 names no run of the file", and a file
    // with no runs rejects every probe.
    if (p["run"].get<std::uint64_t>() >= runs)
      return Status::Error(here + ".run: " + p["run"].dump() + " names no run of the file");
    CHECK(need(p, here, "rate", isCountOrNull));
    CHECK(need(p, here, "confirmation", isBool));
    CHECK(need(p, here, "achieved", isNumberOrNull));
    CHECK(need(p, here, "response_ns", isIntegerOrNull));
    CHECK(need(p, here, "service_ns", isIntegerOrNull));
    CHECK(need(p, here, "passed", isBoolOrNull));
  }
  return Status();
}

// The plan of a run, and in a merge of a plan's files what the merge adds.
Status checkPlan(const Json& p) {
  if (!p.is_object()) return Status::Error("plan: not an object");
  CHECK(need(p, "plan", "clients", isPositive));
  CHECK(need(p, "plan", "client", isCountOrNull));
  CHECK(need(p, "plan", "start_at", isStringOrNull));
  CHECK(need(p, "plan", "released_at", isString));
  // release_spread_us and by_client are optional. Without by_client the plan is complete at this
  // point.
  if (p.contains("release_spread_us")) CHECK(need(p, "plan", "release_spread_us", isCount));
  if (!p.contains("by_client")) return Status();
  CHECK(need(p, "plan", "by_client", isArray));
  const Json& clients = p["by_client"];
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string at = "plan.by_client[" + std::to_string(i) + "]";
    if (!clients[i].is_object()) return Status::Error(at + ": not an object");
    CHECK(need(clients[i], at, "client", isCount));
    CHECK(need(clients[i], at, "file", isString));
    CHECK(need(clients[i], at, "released_at", isString));
    CHECK(need(clients[i], at, "runs", isArray));
    const Json& runs = clients[i]["runs"];
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const std::string here = at + ".runs[" + std::to_string(k) + "]";
      if (!runs[k].is_object()) return Status::Error(here + ": not an object");
      CHECK(need(runs[k], here, "action", isString));
      CHECK(need(runs[k], here, "samples", isCount));
      CHECK(need(runs[k], here, "qps", isNumberOrNull));
      CHECK(need(runs[k], here, "p99", isInteger));
    }
  }
  return Status();
}

// d is known to be an object here because ParseResultsText rejects anything else first.
Status checkDocument(const Json& d) {
  CHECK(need(d, "", "tool", isObject));
  CHECK(need(d, "", "started", isString));
  CHECK(need(d, "", "command", isArray));
  CHECK(need(d, "", "settings", isObject));
  CHECK(need(d["settings"], "settings", "e", isString));
  CHECK(need(d, "", "host", isObject));
  CHECK(need(d, "", "server", isObject));
  // The plan is checked before the runs, so a bad plan is reported first. Capacity comes after the
  // runs because it needs their count.
  if (d.contains("plan")) CHECK(checkPlan(d["plan"]));
  CHECK(need(d, "", "runs", isArray));
  const Json& runs = d["runs"];
  for (std::size_t i = 0; i < runs.size(); ++i)
    CHECK(checkRun(runs[i], "runs[" + std::to_string(i) + "]"));
  if (d.contains("capacity")) CHECK(checkCapacity(d["capacity"], runs.size()));
  return Status();
}

#undef CHECK

}  // namespace

Result<ResultsFile> ParseResultsText(const std::string& name, const std::string& text) {
  Result<ResultsFile> out;
  // The name is set before parsing, and doc keeps the parsed value even when a later check sets
  // err, so callers must test err before using value.
  out.value.name = name;
  try {
    out.value.doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 3, column 5: why"
    std::string why = e.what();
    // Keeps only the text after the first ": " that follows ", column ", which drops the exception
    // prefix and the library's own position. If either marker is missing, the whole message is
    // kept.
    const auto col = why.find(", column ");
    if (col != std::string::npos) {
      const auto colon = why.find(": ", col);
      if (colon != std::string::npos) why = why.substr(colon + 2);
    }
    std::size_t line = 1;
    const std::size_t upto = std::min<std::size_t>(e.byte, text.size());
    for (std::size_t i = 0; i + 1 < upto; ++i) line += text[i] == '\n';
    out.err = Status::Error(name + ": line " + std::to_string(line) + ": " + why);
    return out;
  }
  const Json& d = out.value.doc;
  const std::string prefix = "searchbench-results/";
  // rfind(prefix, 0) is a starts-with test. Other JSON is reported as not a results file, while
  // another schema version gets its own message below.
  if (!d.is_object() || !d.contains("schema") || !d["schema"].is_string() ||
      d["schema"].get_ref<const std::string&>().rfind(prefix, 0) != 0) {
    out.err = Status::Error(name + ": not a searchbench results file");
    return out;
  }
  const std::string& schema = d["schema"].get_ref<const std::string&>();
  if (schema != kResultsSchema) {
    out.err = Status::Error(name + ": results schema " + schema + "; this program reads " +
                            kResultsSchema);
    return out;
  }
  Status st = checkDocument(d);
  if (!st.Ok()) out.err = Status::Error(name + ": " + st.Text());
  return out;
}

Result<ResultsFile> LoadResultsFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined falls through to the
  // open below. A directory is caught first so it gets its own message.
  if (std::filesystem::is_directory(path, ec))
    return {{}, Status::Error(path + ": is a directory")};
  // Binary mode keeps the bytes as they are, so the parser's byte offsets match the text used for
  // line counting.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Status::Error(path + ": " + ErrnoText(errno))};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {{}, Status::Error(path + ": " + ErrnoText(errno))};
  return ParseResultsText(path, text.str());
}

}  // namespace searchbench
