// files.h: the system's reason for a failure, whole writes to a descriptor,
// and files written whole or not at all.
//
//   if (Status ok = CheckWritable(path, "results"); !ok.Ok()) ...  // before the run
//   Status written = WriteFileAtomically(path, text, "results");    // after it
//
// Plain functions; any thread, as long as two callers do not write one path.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace searchbench {

// The system's text for an errno value, first letter in lower case, as every
// message of the program words it: "open X: no such file or directory".
std::string ErrnoText(int err);

// Writes bytes to a file descriptor in as few write(2) calls as it takes,
// retrying short writes and interrupted calls. A failed write stops it and
// comes back as an error with the system's reason ("no space left on
// device"); what was written before it stays written.
Status WriteOut(int fd, std::string_view bytes);

// WriteOut for output whose loss nothing can report (log lines, the usage
// text on standard error): errors are ignored.
void WriteAll(int fd, std::string_view bytes);

// Checks, before a run, that a file can be written at path: the path is not a
// directory and a file can be created beside it. Leaves no file behind.
// Error "cannot write WHAT to PATH: REASON".
Status CheckWritable(const std::string& path, const std::string& what);

// Writes text to path whole or not at all: into a temporary file in the same
// directory (made with the user's usual permissions), flushed, then renamed
// over path. Error "cannot write WHAT to PATH: REASON"; the temporary file
// is removed then.
Status WriteFileAtomically(const std::string& path, const std::string& text,
                           const std::string& what);

}  // namespace searchbench
