#include "platform/crash.h"

#include "platform/crashtext.h"
#include "platform/machine.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

namespace kivo {

namespace {

std::atomic<osFile> crashFile{kNoFile};  // read by the signal handler
std::atomic<long> crashingThread{0};

// The helpers below run inside the signal handler: no allocation, no locks, no stdio.

void emit(const char* s) {
  std::string_view text(s, strlen(s));
  writeLogFile(kNoFile, text);
  osFile f = crashFile.load();
  if (f != kNoFile) writeLogFile(f, text);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void emitBacktrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  osFile f = crashFile.load();
  if (f != kNoFile) backtrace_symbols_fd(frames, n, static_cast<int>(f));
}

// Only the first thread to fail reports; a second one waits for the first to end the process,
// and a fault inside the report itself goes straight to the default action.
bool claimReport() {
  long self = syscall(SYS_gettid);
  long expected = 0;
  if (crashingThread.compare_exchange_strong(expected, self)) return true;
  if (expected == self) return false;
  for (int i = 0; i < 50; ++i) {
    struct timespec ts{0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

const int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void onFatalSignal(int sig, siginfo_t* info, void*) {
  int savedErrno = errno;
  if (claimReport()) {
    char line[256];
    char* p = putText(line, "\n*** Kivo crashed: ");
    p = putText(p, signalName(sig));
    p = putText(p, " (");
    p = putDecimal(p, static_cast<unsigned long long>(sig));
    p = putText(p, ")");
    if ((sig == SIGSEGV || sig == SIGBUS) && info) {
      p = putText(p, " at address ");
      p = putHex(p, reinterpret_cast<uintptr_t>(info->si_addr));
    }
    p = putText(p, ", ");
    p = putUTC(p, time(nullptr));
    p = putText(p, ", pid ");
    p = putDecimal(p, static_cast<unsigned long long>(getpid()));
    p = putText(p, "\n");
    *p = 0;
    emit(line);
    emitBacktrace();
  }
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  errno = savedErrno;
  // Blocked until the handler returns, then delivered with the default action.
  raise(sig);
}

[[noreturn]] void onTerminate() {
  if (claimReport()) {
    // outside a signal handler, so the local time as the log writes it
    std::string head = terminateLine(std::current_exception(), toLocalTime(time(nullptr)), static_cast<uint64_t>(getpid()));
    emit(head.c_str());
    emitBacktrace();
  }
  // The report is written; keep the SIGABRT handler from writing a second one.
  signal(SIGABRT, SIG_DFL);
  abort();
}

}  // namespace

void installCrashHandlers() {
  // The first backtrace() loads libgcc, which allocates; do it now rather than in a handler.
  void* warm[1];
  backtrace(warm, 1);

  // An overflowed stack leaves no room for the handler, so it runs on a stack of its own.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  sigaltstack(&ss, nullptr);

  struct sigaction sa{};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : fatalSignals) sigaction(sig, &sa, nullptr);

  std::set_terminate(onTerminate);
}

osFile setCrashFile(osFile f) { return crashFile.exchange(f); }

void ignoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

osFile openLogFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  return fd < 0 ? kNoFile : fd;
}

void writeLogFile(osFile f, std::string_view text) {
  int fd = f == kNoFile ? STDERR_FILENO : static_cast<int>(f);
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void closeLogFile(osFile f) {
  if (f != kNoFile) close(static_cast<int>(f));
}

}  // namespace kivo
