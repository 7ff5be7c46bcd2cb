/*
 * The Windows halves of the pickers and the file manager's entry points. The native multi-select
 * dialog comes from comdlg32.dll, looked up once on first use, and splitPicked splits its result
 * buffer. The backup file picker and the folder picker run PowerShell helpers through runFailure,
 * which turns each run into a reason string. installSendTo makes one helper run for the Send To
 * shortcut, then one per context-menu entry, logging each failure with that run's output.
 */
#include "pick.h"

#include "log.h"
#include "picked.h"
#include "sendto.h"
#include "sys.h"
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

std::string envVar(const wchar_t* name) {
  // The first call reports the size including the terminating zero. The second fills the buffer
  // and returns the length without it, so the resize drops the zero. An unset variable gives "",
  // and the copy to char16_t relies on wchar_t being 16 bits on Windows.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return utf16ToUTF8(std::u16string(v.begin(), v.end()));
}

// The reason a helper run failed, or "" when it exited with 0.
std::string runFailure(const std::vector<std::string>& args, bool withErrors, std::string* out) {
  std::string err;
  // A negative code means the run itself failed and err holds the reason; a positive one is the
  // helper's own exit status.
  long rc = runCapture(args, out, &err, withErrors);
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
  // Initialised once, on first use, as a function-local static. A missing library or function
  // leaves its pointer null, which makes nativePicker throw.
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
  // The zero-filled buffer of 65536 characters receives the folder and the chosen names as
  // zero-terminated strings. The zeros left over let splitPicked stop at the first empty string.
  std::vector<wchar_t> buf(kMaxFile, L'\0');
  static const wchar_t filter[] = L"All files\0*.*\0";  // the literal adds the final zero
  // The dialog opens in the user profile's Downloads folder.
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
    // The whole buffer is handed over; splitPicked ignores everything after the empty string.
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
  // Any other error is logged and returned unanswered, which leaves the caller to try the helper
  // picker.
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
    // out is cleared so that each failure logs only its own run's output.
    out.clear();
    if (std::string why = runFailure(run, true, &out); !why.empty())
      logf("right-click menu entry failed: %s %s", why.c_str(), out.c_str());
  }
}
