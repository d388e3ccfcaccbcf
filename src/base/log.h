// log.h: dated log lines on standard error, and the fatal-error exit.
//
// A log line is "YYYY/MM/DD HH:MM:SS " in local time, then the message
// unchanged, then a line feed unless the message already ends with one.
// Each line goes out in one write(2), so lines from several threads never
// mix. Safe to call from any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/status.h"

namespace searchbench {

// The text of one log line for a given local time.
std::string FormatLogLine(std::string_view message, const std::tm& local);

// Writes one log line with the current local time.
void Log(std::string_view message);

// Writes the error's text as one log line and ends the process with exit
// status 2 at once: no destructors, no clean-up, other threads included.
[[noreturn]] void Fatal(const Status& err);

// Writes bytes to a file descriptor in as few write(2) calls as it takes,
// retrying short writes and interrupted calls. A failed write stops it and
// comes back as an error with the system's reason ("No space left on
// device"); what was written before it stays written.
Status WriteOut(int fd, std::string_view bytes);

// WriteOut for output whose loss nothing can report (log lines, the usage
// text on standard error): errors are ignored.
void WriteAll(int fd, std::string_view bytes);

// Makes descriptors 0, 1 and 2 open: each one that is closed is opened on
// /dev/null, so that no file or socket opened later takes its number and
// receives what is meant for the standard streams. For the start of main.
void OpenStandardDescriptors();
// The status line: one line of live progress at the foot of a terminal,
// shown only when standard error is a terminal (elsewhere these calls do
// nothing, so scripts and logs see no trace of it). SetStatusLine draws or
// redraws it in place, cut to the terminal's width; ClearStatusLine erases
// it. Every log line erases it first, in the same write, and so does
// WriteOver; the next SetStatusLine draws it again. Safe from any thread.
void SetStatusLine(std::string_view text);
void ClearStatusLine();

// WriteOut for output the status line must not cover (the result tables):
// the line is erased first, and not redrawn before the bytes are written.
Status WriteOver(int fd, std::string_view bytes);

}  // namespace searchbench
