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

#include "base/files.h"
#include "base/status.h"

namespace searchbench {

// The text of one log line for a given local time.
std::string FormatLogLine(std::string_view message, const std::tm& local);

// Writes one log line with the current local time.
void Log(std::string_view message);

// Writes the error's text as one log line and ends the process with exit
// status 2 at once: no destructors, no clean-up, other threads included.
// When several threads fail at once (a server that dies fails every worker's
// connection together), the first caller's error is the one logged: every
// later caller parks in pause() until the first one has ended the process,
// so Fatal never returns to any of them.
[[noreturn]] void Fatal(const Status& err);

// Whether standard error is a terminal, asked once for the process: only
// then is a status line drawn (and a loader's progress followed).
bool StderrIsTerminal();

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
