#include "platform/crash.h"

#include "platform/crashtext.h"
#include "platform/machine.h"
#include "platform/visible.h"
#include "platform/wintext.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

namespace kivo {

namespace {

std::atomic<osFile> crashFile{kNoFile};
std::atomic<DWORD> crashingThread{0};

void emit(std::string_view text) {
  writeLogFile(kNoFile, text);
  osFile f = crashFile.load();
  if (f != kNoFile) writeLogFile(f, text);
}

// The report is built without the heap: a fault may have broken it.
// One frame as module+offset (kivo.exe+0x1a2b3), which addr2line turns into a source line.
void emitFrame(uint64_t pc) {
  char line[400];
  char* p = putText(line, "  ");
  HMODULE mod = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(pc), &mod) &&
      mod) {
    char name[MAX_PATH];
    DWORD n = GetModuleFileNameA(mod, name, sizeof name);
    const char* base = name;
    for (DWORD i = 0; i < n; ++i)
      if (name[i] == '\\' || name[i] == '/') base = name + i + 1;
    name[n < sizeof name ? n : sizeof name - 1] = 0;
    p = putText(p, base);
    p = putText(p, "+");
    p = putHex(p, pc - reinterpret_cast<uint64_t>(mod));
  } else {
    p = putHex(p, pc);
  }
  p = putText(p, "\n");
  emit(std::string_view(line, static_cast<size_t>(p - line)));
}

// Walks the stack from ctx with the unwind tables every x64 function has.
void emitBacktrace(CONTEXT ctx) {
  for (int i = 0; i < 64 && ctx.Rip; ++i) {
    emitFrame(ctx.Rip);
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(ctx.Rip, &imageBase, nullptr);
    if (!fn) {
      // a leaf function: the return address is on top of the stack
      ctx.Rip = *reinterpret_cast<DWORD64*>(ctx.Rsp);
      ctx.Rsp += 8;
      continue;
    }
    PVOID handlerData = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, ctx.Rip, fn, &ctx, &handlerData, &establisher, nullptr);
  }
}

bool claimReport() {
  DWORD self = GetCurrentThreadId();
  DWORD expected = 0;
  if (crashingThread.compare_exchange_strong(expected, self)) return true;
  if (expected != self) Sleep(5000);
  return false;
}

const char* exceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "division by zero";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    default: return "exception";
  }
}

LONG WINAPI onException(EXCEPTION_POINTERS* ep) {
  if (claimReport()) {
    char line[256];
    DWORD code = ep->ExceptionRecord->ExceptionCode;
    char* p = putText(line, "\n*** Kivo crashed: ");
    p = putText(p, exceptionName(code));
    p = putText(p, " (");
    p = putHex(p, code);
    p = putText(p, ")");
    if (code == EXCEPTION_ACCESS_VIOLATION && ep->ExceptionRecord->NumberParameters >= 2) {
      p = putText(p, " at address ");
      p = putHex(p, ep->ExceptionRecord->ExceptionInformation[1]);
    }
    p = putText(p, ", ");
    p = putUTC(p, time(nullptr));
    p = putText(p, ", pid ");
    p = putDecimal(p, GetCurrentProcessId());
    p = putText(p, "\n");
    emit(std::string_view(line, static_cast<size_t>(p - line)));
    emitBacktrace(*ep->ContextRecord);
  }
  // the process ends with the exception's code, as without a handler
  return EXCEPTION_EXECUTE_HANDLER;
}

void reportHere(const std::string& head) {
  emit(head);
  CONTEXT ctx{};
  RtlCaptureContext(&ctx);
  emitBacktrace(ctx);
}

void onAbort(int) {
  if (claimReport()) {
    char line[128];
    char* p = putText(line, "\n*** Kivo crashed: abort, ");
    p = putUTC(p, time(nullptr));
    p = putText(p, "\n");
    reportHere(std::string(line, static_cast<size_t>(p - line)));
  }
  TerminateProcess(GetCurrentProcess(), 3);
}

[[noreturn]] void onTerminate() {
  if (claimReport()) {
    reportHere(terminateLine(std::current_exception(), toLocalTime(time(nullptr)), GetCurrentProcessId()));
  }
  // abort() would show the C runtime's message box; the exit status is the one abort gives
  TerminateProcess(GetCurrentProcess(), 3);
  std::_Exit(3);
}

}  // namespace

void installCrashHandlers() {
  // No "program stopped working" box or debugger prompt: the report is the crash's only trace.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // room for the handler when the fault is an overflowed stack
  ULONG reserve = 64 * 1024;
  SetThreadStackGuarantee(&reserve);
  SetUnhandledExceptionFilter(onException);
  signal(SIGABRT, onAbort);
  std::set_terminate(onTerminate);
}

osFile setCrashFile(osFile f) { return crashFile.exchange(f); }

// Windows raises nothing when a peer has gone: the send fails.
void ignoreBrokenPipes() {}

osFile openLogFile(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, hiddenOnCreation(path) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<osFile>(h);
}

void writeLogFile(osFile f, std::string_view text) {
  HANDLE h = f == kNoFile ? GetStdHandle(STD_ERROR_HANDLE) : reinterpret_cast<HANDLE>(f);
  if (!h || h == INVALID_HANDLE_VALUE) return;
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    DWORD w = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(n < (1u << 30) ? n : (1u << 30)), &w, nullptr) || w == 0) return;
    p += w;
    n -= w;
  }
}

void closeLogFile(osFile f) {
  if (f != kNoFile) CloseHandle(reinterpret_cast<HANDLE>(f));
}

}  // namespace kivo
