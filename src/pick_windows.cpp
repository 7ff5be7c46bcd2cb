#include "pick.h"

#include "log.h"
#include "picked.h"
#include "sendto.h"
#include "wintext.h"
#include "ui.h"
#include "update.h"

#include <windows.h>
#include <commdlg.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr DWORD kMaxFile = 65536;
constexpr DWORD kPickFlags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_ALLOWMULTISELECT | OFN_NOCHANGEDIR;
static_assert(kPickFlags == 0x81A08);
static_assert(sizeof(void*) != 8 || sizeof(OPENFILENAMEW) == 152);

std::wstring wide(const std::string& s) {
  std::u16string u = utf8ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

std::string envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return utf16ToUTF8(std::u16string(v.begin(), v.end()));
}

// Runs a console program with its window hidden and collects its standard output (and its
// standard error too when withErrors). The exit code, or -1 with the reason in err.
long runHidden(const std::vector<std::string>& args, bool withErrors, std::string* out, std::string* err) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    *err = "can't make a pipe: error " + std::to_string(GetLastError());
    return -1;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = writeEnd;
  si.hStdError = withErrors ? writeEnd : nul;
  si.hStdInput = nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = wide(commandLine(args));  // CreateProcessW may write into it
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  DWORD startErr = GetLastError();
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(readEnd);
    *err = "can't start " + args[0] + ": error " + std::to_string(startErr);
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

// The reason a helper run failed, or "" when it exited with 0.
std::string runFailure(const std::vector<std::string>& args, bool withErrors, std::string* out) {
  std::string err;
  long rc = runHidden(args, withErrors, out, &err);
  if (rc < 0) return err;
  if (rc != 0) return "exit status " + std::to_string(rc);
  return "";
}

using getOpenFileNameFn = BOOL(WINAPI*)(LPOPENFILENAMEW);
using extendedErrorFn = DWORD(WINAPI*)();

struct comdlg {
  getOpenFileNameFn open = nullptr;
  extendedErrorFn error = nullptr;
};

const comdlg& loadComdlg() {
  static const comdlg c = [] {
    comdlg d;
    if (HMODULE m = LoadLibraryW(L"comdlg32.dll")) {
      d.open = reinterpret_cast<getOpenFileNameFn>(reinterpret_cast<void (*)()>(GetProcAddress(m, "GetOpenFileNameW")));
      d.error = reinterpret_cast<extendedErrorFn>(reinterpret_cast<void (*)()>(GetProcAddress(m, "CommDlgExtendedError")));
    }
    return d;
  }();
  return c;
}

}  // namespace

pickResult nativePicker() {
  const comdlg& dlg = loadComdlg();
  if (!dlg.open || !dlg.error) throw std::runtime_error("comdlg32.dll could not be loaded");
  std::vector<wchar_t> buf(kMaxFile, L'\0');
  static const wchar_t filter[] = L"All files\0*.*\0";  // the literal adds the final zero
  std::wstring initial = wide(envVar(L"USERPROFILE") + "\\Downloads");
  std::wstring title = wide(kPickFilesTitle);

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = static_cast<HWND>(windowHandle());
  ofn.hInstance = nullptr;
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = buf.data();
  ofn.nMaxFile = kMaxFile;
  ofn.lpstrInitialDir = initial.c_str();
  ofn.lpstrTitle = title.c_str();
  ofn.Flags = kPickFlags;

  pickResult res;
  if (dlg.open(&ofn)) {
    std::u16string units(buf.begin(), buf.end());
    res.paths = splitPicked(units);
    res.answered = true;
    return res;
  }
  DWORD code = dlg.error();
  if (code == 0) {  // cancelled or closed
    res.answered = true;
    return res;
  }
  logf("file dialog error 0x%lx", static_cast<unsigned long>(code));
  return res;
}

std::vector<std::string> backupPicker() {
  std::string out;
  if (std::string why = runFailure(powershellPickerArgs(), false, &out); !why.empty()) {
    logf("backup picker failed: %s", why.c_str());
    return {};
  }
  return pickedLines(out);
}

std::vector<std::string> pickFolder() {
  std::string out;
  if (std::string why = runFailure(powershellFolderArgs(), false, &out); !why.empty()) {
    logf("folder picker failed: %s", why.c_str());
    return {};
  }
  return pickedFolder(out);
}

void installSendTo() {
  std::string err;
  std::string exe = exePath(&err);
  if (exe.empty()) return;
  std::string lnk = envVar(L"APPDATA") + "\\Microsoft\\Windows\\SendTo\\Kivo.lnk";
  std::string out;
  if (std::string why = runFailure(sendToArgs(sendToScript(lnk, exe)), true, &out); !why.empty())
    logf("Send to shortcut failed: %s %s", why.c_str(), out.c_str());
  for (auto const& run : contextMenuRuns(exe)) {
    out.clear();
    if (std::string why = runFailure(run, true, &out); !why.empty())
      logf("right-click menu entry failed: %s %s", why.c_str(), out.c_str());
  }
}
