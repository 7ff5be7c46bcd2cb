// What the process does when it fails or a peer goes away, and the files its log and crash
// reports are appended to. One twin per platform.
#pragma once

#include "platform/osfile.h"

#include <string>
#include <string_view>

namespace kivo {

// Reports fatal faults and std::terminate with a backtrace to standard error and the crash file,
// once per process however many threads fail, then ends the process as the fault would have.
void installCrashHandlers();
// Where crash reports go besides standard error (kNoFile: nowhere else). Returns the file it
// replaces, for the caller to close.
osFile setCrashFile(osFile f);

// A peer that leaves mid-transfer must not end the process.
void ignoreBrokenPipes();

// Opens path for appending, creating it readable by all; programs started later do not inherit
// it. kNoFile when it cannot be opened.
osFile openLogFile(const std::string& path);
// Writes all of text to f, kNoFile meaning standard error. Allocates nothing and takes no lock,
// so a fault handler may use it.
void writeLogFile(osFile f, std::string_view text);
void closeLogFile(osFile f);

}  // namespace kivo
