// cputime.h: the CPU time this process has used, user and system, as
// getrusage(RUSAGE_SELF) counts it: every thread's, the ended ones' too.
// A run reads it before and after and keeps the difference, so a reader
// sees when the client, not the server, was the one busy.
//
//   const CpuTime before = ProcessCpuTime();
//   ... the run ...
//   const CpuTime used = ProcessCpuTime() - before;  // used.userS, used.systemS
//
// Any thread; one system call.
#pragma once

namespace searchbench {

// Seconds of CPU time spent in user mode and in the kernel.
struct CpuTime {
  double userS = 0;
  double systemS = 0;

  CpuTime operator-(const CpuTime& o) const { return {userS - o.userS, systemS - o.systemS}; }
  bool operator==(const CpuTime&) const = default;
};

// The process's CPU time so far; zero if the system will not say.
CpuTime ProcessCpuTime();

}  // namespace searchbench
