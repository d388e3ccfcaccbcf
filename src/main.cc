// searchbench: benchmarks a full-text search engine inside a Redis-protocol
// server. main reads as the run: parse, check, connect, check the inputs,
// prepare them, run, keep the results, end. Every step is in runs.h and
// options.h; a step that cannot go on ends the process itself.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "engines/serverinfo.h"
#include "flags/flags.h"
#include "options.h"
#include "runs.h"

int main(int argc, char** argv) {
  using namespace searchbench;
  interrupt::Watch();  // before any other thread: they all inherit SIGINT blocked
  const auto started = std::chrono::system_clock::now();
  PrepareProcess();
  const std::vector<std::string> args(argv, argv + argc);

  Settings s;
  flags::FlagSet fs(argc > 0 ? argv[0] : "searchbench");
  ParseOptions(fs, s, std::vector<std::string>(args.begin() + (argc > 0 ? 1 : 0), args.end()));
  if (auto refused = CheckSettings(s, CheckPoint::kStart)) Refuse(*refused, fs);

  Backends backends = Connect(s);
  if (auto refused = CheckSettings(s, CheckPoint::kConnected)) Refuse(*refused, fs);
  Inputs inputs = PrepareInputs(s, *backends.index);

  const bool keep = !s.resultsFile.empty() && !s.action.empty();
  // Asked before the run: an interrupted run leaves connection 0 shut down.
  ServerInfo server = keep ? AskServer(*backends.index) : ServerInfo{};
  const auto release = NewRelease(s);  // at -start-at, or at once
  RunOutcome ran = Run(s, backends, inputs, *release);
  if (keep)
    WriteResultsFile(s, fs, args, started, ran, std::move(server), inputs.queries.get(), *release);
  if (interrupt::Interrupted()) EndInterrupted(ran.rows);
  Exit(0);
}
