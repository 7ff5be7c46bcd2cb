#include "wifi.h"

#include "sys.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

const char* const kBoostScriptName = ".optimise.ps1";
const char* const kBoostRefused = "You said No to the Windows prompt, so nothing was changed.";

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Runs a console program with no window and collects its standard output. The exit code, or -1
// when it could not be started.
long runHidden(const std::wstring& commandLine, std::string* out) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return -1;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine;  // CreateProcessW may write into it
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  CloseHandle(writeEnd);
  if (!ok) {
    CloseHandle(readEnd);
    return -1;
  }
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
  CloseHandle(readEnd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return static_cast<long>(code);
}

}  // namespace

linkInfo wifiLink() {
  std::string out;
  if (runHidden(L"netsh wlan show interfaces", &out) != 0) {
    linkInfo r;
    r.Verdict = "unknown";
    r.Tip = "Couldn't read Wi-Fi status.";
    return r;
  }
  return parseNetsh(out);
}

int shellExecute(const std::string& verb, const std::string& file, const std::string& params) {
  std::wstring v = wide(verb), f = wide(file), p = wide(params);
  HINSTANCE h = ShellExecuteW(nullptr, v.c_str(), f.c_str(), p.empty() ? nullptr : p.c_str(), nullptr, SW_HIDE);
  return static_cast<int>(reinterpret_cast<INT_PTR>(h));
}

std::function<elevation()> startElevated(const std::string& script) {
  int r = shellExecute("runas", "powershell.exe",
                       "-NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \"" + script + "\"");
  if (r <= 32) return {};
  // the consent prompt has been answered by now; only the result file tells the rest
  return [] { return elevation::running; };
}

std::string boostScript(const boostPaths& p, bool undo) { return "\xEF\xBB\xBF" + boostScriptWindows(p, undo); }
