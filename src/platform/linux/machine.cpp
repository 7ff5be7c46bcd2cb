/*
 * Answers questions about the process and machine (arguments, host name, home folder, environment,
 * absolute paths, processor count and local time) through direct libc calls, returning an empty
 * string or a fallback when a call fails.
 */
#include "platform/machine.h"

#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <thread>

namespace kivo {

std::vector<std::string> programArguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string machineName() {
  char buf[256] = {};
  // The buffer is zeroed and one byte is held back, so a truncated name still ends in a null byte.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string homeFolder() {
  // An empty HOME is treated as unset, and the password database is asked instead.
  if (const char* h = getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string envValue(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char cwd[4096];
  // When the working folder cannot be read, the relative path is returned unchanged.
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

unsigned usableProcessors() {
  // the calling thread's set, which every thread inherits from the one that made it
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();  // more processors than a cpu_set_t holds
  return n > 0 ? n : 1;
}

localTime toLocalTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm{};
  localtime_r(&t, &tm);
  localTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  // The offset is in seconds east of UTC; for example, 3600 means UTC+1.
  out.utcOffset = tm.tm_gmtoff;
  return out;
}

}  // namespace kivo
