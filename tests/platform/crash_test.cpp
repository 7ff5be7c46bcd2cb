// Fatal faults and uncaught exceptions reported to standard error and to the crash log that the log
// opens beside it.
#include "base/log.h"
#include "platform/crash.h"
#include "testutil.h"

#include <gmock/gmock.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

using namespace kivo;

namespace {

using ::testing::HasSubstr;

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Deep enough to exhaust any thread stack, and used after the call so it cannot become a loop.
volatile int recursionGuard = 1 << 30;
int overflowStack(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= recursionGuard) return frame[0];
  return overflowStack(depth + 1) + frame[0];
}

struct crashCase {
  const char* name;
  void (*crash)();
  int signal;
  const char* report;
};

TEST_F(dataDirTest, fatalFailuresAreReportedToStandardErrorAndTheCrashLog) {
  const crashCase cases[] = {
      {"fault", [] { raise(SIGSEGV); }, SIGSEGV, "Kivo crashed: SIGSEGV"},
      {"stack overflow", [] { overflowStack(0); }, SIGSEGV, "Kivo crashed: SIGSEGV"},
      {"abort", [] { abort(); }, SIGABRT, "Kivo crashed: SIGABRT"},
      {"uncaught exception on a thread",
       [] { std::thread([] { throw std::runtime_error("disk on fire"); }).join(); }, SIGABRT,
       "terminate called, uncaught exception: disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(file(".crash.log").c_str());
    const std::string d = dir;
    EXPECT_EXIT(
        {
          installCrashHandlers();
          openLogs(d);
          c.crash();
        },
        ::testing::KilledBySignal(c.signal), HasSubstr(c.report));
    std::string report = slurp(file(".crash.log"));
    EXPECT_EQ(occurrences(report, "Kivo crashed"), 1) << report;
    EXPECT_THAT(report, HasSubstr(c.report));
    EXPECT_GT(occurrences(report, "\n"), 3) << "a backtrace follows the report line:\n" << report;
  }
}

}  // namespace
