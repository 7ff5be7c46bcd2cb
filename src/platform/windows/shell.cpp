#include "platform/shell.h"

#include "platform/fspath.h"
#include "platform/wintext.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cwchar>
#include <string>
#include <vector>

namespace kivo {

namespace {

std::string folderFrom(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = get(buf, MAX_PATH + 1);
  return n > 0 && n <= MAX_PATH ? narrow(std::wstring_view(buf, n)) : "C:\\Windows";
}

UINT systemDir(LPWSTR buf, UINT n) { return GetSystemDirectoryW(buf, n); }
UINT windowsDir(LPWSTR buf, UINT n) { return GetSystemWindowsDirectoryW(buf, n); }

// The code page console programs write in: the system's OEM one, read from where Windows keeps
// it, since our own GetOEMCP answers 65001 under the manifest's UTF-8 code page while the helpers
// (netsh, cmd) still write in the system's.
UINT systemOemCodePage() {
  static const UINT cp = [] {
    wchar_t buf[16] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", L"OEMCP",
                     RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS) {
      UINT v = static_cast<UINT>(wcstoul(buf, nullptr, 10));
      if (v && IsValidCodePage(v)) return v;
    }
    return GetOEMCP();
  }();
  return cp;
}

// argv with its program given by its full path in Windows' own folders (helperPath).
std::vector<std::string> withFullPath(std::vector<std::string> argv) {
  static const std::string sys = folderFrom(systemDir), win = folderFrom(windowsDir);
  argv[0] = helperPath(argv[0], sys, win);
  return argv;
}

}  // namespace

bool spawnDetached(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  std::vector<std::string> argv = withFullPath(args);
  std::wstring app = wide(argv[0]);
  std::wstring cmd = wide(commandLine(argv));  // CreateProcessW may write into it
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // nothing of ours is inherited: bInheritHandles FALSE
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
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
  std::wstring v = wide(verb), f = wide(withFullPath({file})[0]), p = wide(params);
  // an opened file's program is shown as it would be from Explorer; the elevated script stays
  // hidden (its window would only flash)
  int show = verb == "runas" ? SW_HIDE : SW_SHOWNORMAL;
  HINSTANCE h = ShellExecuteW(nullptr, v.c_str(), f.c_str(), p.empty() ? nullptr : p.c_str(), nullptr, show);
  return static_cast<int>(reinterpret_cast<INT_PTR>(h));
}

std::string consoleText(std::string_view bytes) {
  if (bytes.empty()) return "";
  if (bytes.size() > 0x7fffffff) bytes = bytes.substr(0, 0x7fffffff);
  UINT cp = systemOemCodePage();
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

int runCapture(const std::vector<std::string>& given, std::string* out, std::string* err, bool withErrors) {
  if (given.empty()) return -1;
  std::vector<std::string> args = withFullPath(given);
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
  std::wstring app = wide(args[0]);
  std::wstring cmd = wide(commandLine(args));  // CreateProcessW may write into it
  // The child inherits the two ends meant for it and nothing else: without the list it would get
  // every inheritable handle the process holds at that moment, such as another thread's pipe to
  // its own helper, and keep it open as long as it runs.
  HANDLE inherit[2] = {writeEnd, nul};
  DWORD inheritCount = !withErrors && nul != INVALID_HANDLE_VALUE ? 2 : 1;
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listBuf(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  bool listed = listSize > 0 && InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
                UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                          inheritCount * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW six{};
  six.StartupInfo = si;
  six.StartupInfo.cb = listed ? sizeof six : sizeof si;
  six.lpAttributeList = listed ? list : nullptr;
  DWORD flags = CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                           &six.StartupInfo, &pi);
  DWORD startErr = GetLastError();
  if (listed) DeleteProcThreadAttributeList(list);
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
