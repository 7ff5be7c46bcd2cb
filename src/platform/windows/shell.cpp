#include "platform/shell.h"

#include "platform/fspath.h"
#include "platform/wintext.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <string>

namespace kivo {

bool spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::wstring cmd = wide(commandLine(argv));  // CreateProcessW may write into it
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

namespace {

// The shell's verbs may hand the work to a COM server (a registered handler of the file's type),
// which needs an apartment on the calling thread; an HTTP thread has none of its own. A thread
// that already has one (the window's) keeps it.
struct comApartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~comApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

}  // namespace

int shellExecute(const std::string& verb, const std::string& file, const std::string& params) {
  comApartment com;
  std::wstring v = wide(verb), f = wide(file), p = wide(params);
  // an opened file's program is shown as it would be from Explorer; the elevated script stays
  // hidden (its window would only flash)
  int show = verb == "runas" ? SW_HIDE : SW_SHOWNORMAL;
  HINSTANCE h = ShellExecuteW(nullptr, v.c_str(), f.c_str(), p.empty() ? nullptr : p.c_str(), nullptr, show);
  return static_cast<int>(reinterpret_cast<INT_PTR>(h));
}

std::string consoleText(std::string_view bytes) {
  if (bytes.empty()) return "";
  if (bytes.size() > 0x7fffffff) bytes = bytes.substr(0, 0x7fffffff);
  // ours may differ (a manifest can change it); the started program used the system's
  UINT cp = GetOEMCP();
  int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return validUTF8(bytes);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return narrow(w);
}

void openURL(const std::string& url) { spawnDetached({"rundll32", "url.dll,FileProtocolHandler", url}); }

void openFolder(const std::string& path) { spawnDetached({"explorer", backslashed(path)}); }

void revealFile(const std::string& path) {
  // the shell opens the folder with the file selected, in an Explorer window already showing it
  // when there is one
  comApartment com;
  PIDLIST_ABSOLUTE item = nullptr;
  if (SUCCEEDED(SHParseDisplayName(wide(backslashed(path)).c_str(), nullptr, &item, 0, nullptr)) && item) {
    HRESULT hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    CoTaskMemFree(item);
    if (SUCCEEDED(hr)) return;
  }
  spawnDetached({"explorer", "/select," + backslashed(path)});
}

int runCapture(const std::vector<std::string>& args, std::string* out, std::string* err, bool withErrors) {
  // the window stays hidden, as for every program the laptop starts
  std::string ignored;
  if (!err) err = &ignored;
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
  return static_cast<int>(code);
}

}  // namespace kivo
