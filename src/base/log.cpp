#include "base/log.h"

#include "platform/crash.h"
#include "platform/machine.h"
#include "base/resets.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kivo {

namespace {

std::mutex logMu;
osFile logFile = kNoFile;  // guarded by logMu; kNoFile means standard error

// Writes go to log and crash reports to crash from now on; the files they replace are closed
// outside the lock, so a slow close holds up no writer.
void replaceLogs(osFile log, osFile crash) {
  osFile oldLog;
  {
    std::lock_guard lock(logMu);
    oldLog = logFile;
    logFile = log;
  }
  closeLogFile(oldLog);
  closeLogFile(setCrashFile(crash));
}

// Back to standard error, as before openLogs.
void closeLogs() { replaceLogs(kNoFile, kNoFile); }

}  // namespace

std::string logStamp(time_t t) {
  localTime lt = toLocalTime(t);
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour,
                   lt.minute, lt.second);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void logLine(const char* fmt, ...) {
  std::string line = logStamp(time(nullptr));
  line += ' ';
  size_t head = line.size();
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    line.resize(head + static_cast<size_t>(n) + 1);
    vsnprintf(line.data() + head, static_cast<size_t>(n) + 1, fmt, ap2);
    line.resize(head + static_cast<size_t>(n));
  }
  va_end(ap2);
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(logMu);
  writeLogFile(logFile, line);
}

bool openLogs(const std::string& dir) {
  osFile f = openLogFile(dir + "/.kivo.log");
  if (f == kNoFile) return false;
  replaceLogs(f, openLogFile(dir + "/.crash.log"));
  return true;
}

namespace {
const bool registered = onReset(closeLogs);
}

}  // namespace kivo
