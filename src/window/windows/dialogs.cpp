#include "api/pick.h"

#include "base/log.h"
#include "api/picked.h"
#include "desktop/ui.h"
#include "platform/wintext.h"

#include <windows.h>
#include <commdlg.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo {

namespace {

constexpr DWORD kMaxFile = 65536;
constexpr DWORD kPickFlags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_ALLOWMULTISELECT | OFN_NOCHANGEDIR;
static_assert(kPickFlags == 0x81A08);
static_assert(sizeof(void*) != 8 || sizeof(OPENFILENAMEW) == 152);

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

bool nativeDialog(bool folder, std::vector<std::string>* paths) {
  // folders are chosen in the helper program's dialog
  if (folder) return false;
  const comdlg& dlg = loadComdlg();
  if (!dlg.open || !dlg.error) throw std::runtime_error("comdlg32.dll could not be loaded");
  std::vector<wchar_t> buf(kMaxFile, L'\0');
  static const wchar_t filter[] = L"All files\0*.*\0";  // the literal adds the final zero
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  std::wstring initial = std::wstring(profile ? profile : L"") + L"\\Downloads";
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

  if (dlg.open(&ofn)) {
    std::u16string units(buf.begin(), buf.end());
    *paths = splitPicked(units);
    return true;
  }
  DWORD code = dlg.error();
  if (code == 0) return true;  // cancelled or closed
  logLine("file dialog error 0x%lx", static_cast<unsigned long>(code));
  return false;
}

}  // namespace kivo
