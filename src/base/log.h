// The program's log (".kivo.log") and crash log (".crash.log").
#pragma once

#include <ctime>
#include <string>

namespace kivo {

// Appends one line: the local date and time, a space, the message, a line feed.
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "2026/12/16 22:05:09" for t in local time.
std::string logStamp(time_t t);
// Sends the log to ".kivo.log" in dir and, only when that worked, crash reports to ".crash.log".
// Returns false (logging stays on standard error) when the log cannot be opened. Crash reports
// start with installCrashHandlers (crash.h).
bool openLogs(const std::string& dir);

}  // namespace kivo
