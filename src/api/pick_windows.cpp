/*
 * This is the Windows side of the helper picker and of the Send To registration. The helper dialog
 * is a PowerShell run whose exit status alone decides failure. A cancel prints nothing and exits
 * 0, so it yields no paths rather than an error. installSendTo writes nothing when the executable
 * lies in a temporary folder. Otherwise it writes a Send To shortcut inside its own COM
 * initialisation, then the per-user values from contextMenuValues, logging each failure and going
 * on.
 */
#include "api/pick.h"

#include "base/log.h"
#include "api/sendto.h"
#include "desktop/hooks.h"
#include "platform/shell.h"
#include "platform/wintext.h"
#include "api/update.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>
#include <vector>

namespace kivo {

namespace {

// The reason a helper run failed, or "" when it exited with 0.
std::string runFailure(const std::vector<std::string>& args, bool withErrors, std::string* out) {
  std::string err;
  // A negative status means the program could not be run at all, with the reason left in err. Any
  // other non-zero value is its exit status.
  long rc = runCapture(args, out, &err, withErrors);
  if (rc < 0) return err;
  if (rc != 0) return "exit status " + std::to_string(rc);
  return "";
}

std::string hresultText(HRESULT hr) {
  char buf[32];
  // The HRESULT is printed as eight hex digits, the form in which such codes are usually quoted.
  snprintf(buf, sizeof buf, "error 0x%08lx", static_cast<unsigned long>(hr));
  return buf;
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* p = nullptr;
  std::string out;
  // The buffer is freed whatever the outcome, and CoTaskMemFree accepts the null left behind on
  // failure.
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p))) out = narrow(p);
  CoTaskMemFree(p);
  return out;
}

// The shortcut in the Send To folder, through the shell's own link object (what Explorer itself
// writes), on this thread's apartment. "" or the reason it failed.
std::string writeShortcut(const std::string& lnk, const std::string& exe) {
  IShellLinkW* link = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link));
  if (FAILED(hr)) return hresultText(hr);
  std::wstring target = wide(exe), text = wide(kShortcutText);
  // The setters' results are not checked. Only the creation, the IPersistFile query and Save
  // decide the returned text.
  link->SetPath(target.c_str());
  link->SetIconLocation(target.c_str(), 0);
  link->SetDescription(text.c_str());
  IPersistFile* file = nullptr;
  hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  if (SUCCEEDED(hr)) {
    hr = file->Save(wide(lnk).c_str(), TRUE);
    file->Release();
  }
  link->Release();
  return FAILED(hr) ? hresultText(hr) : "";
}

std::string writeValue(const registryValue& v) {
  std::wstring key = wide(v.key), name = wide(v.name), data = wide(v.data);
  // An empty name writes the key's default value. The size is in bytes and counts the terminating
  // null.
  LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), v.name.empty() ? nullptr : name.c_str(), REG_SZ,
                               data.c_str(), static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  return rc == ERROR_SUCCESS ? "" : "error " + std::to_string(rc);
}

std::vector<std::string> temporaryFolders() {
  std::vector<std::string> out;
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // A result above MAX_PATH is the length the path would need, so a folder that did not fit is
  // left out rather than cut short.
  if (n > 0 && n <= MAX_PATH) out.push_back(narrow(std::wstring_view(buf, n)));
  UINT w = GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
  if (w > 0 && w <= MAX_PATH) out.push_back(narrow(std::wstring_view(buf, w)) + "\\Temp");
  return out;
}

}  // namespace

bool runHelperDialog(bool folder, std::string* out, std::string* why) {
  *why = runFailure(folder ? powershellFolderArgs() : powershellPickerArgs(), false, out);
  return why->empty();
}

// Through the system's own interfaces, in this process: no PowerShell (seconds to start, and a
// script that some security products flag) and no reg.exe runs at every start.
void installSendTo() {
  std::string err;
  std::string exe = exePath(&err);
  if (exe.empty()) return;
  // Nothing is written when exe lies below either folder. The user gets an alert instead, and no
  // COM or registry work happens.
  if (runsFromTemporaryFolder(exe, temporaryFolders())) {
    logLine("nothing registered, Kivo runs from a temporary folder: %s", exe.c_str());
    alert("Kivo", kUnpackFirst);
    return;
  }
  // CoUninitialize is paired only with a successful initialisation, which includes finding this
  // thread's apartment already set up. A failure, such as a different apartment mode, is not
  // undone.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::string sendTo = knownFolder(FOLDERID_SendTo);
  if (sendTo.empty()) {
    logLine("Send to shortcut failed: no Send To folder %s", exe.c_str());
  } else if (std::string why = writeShortcut(sendTo + "\\Kivo.lnk", exe); !why.empty()) {
    logLine("Send to shortcut failed: %s %s", why.c_str(), sendTo.c_str());
  }
  if (SUCCEEDED(com)) CoUninitialize();
  // Each value is written and logged on its own, so one failure leaves the others in place.
  for (const registryValue& v : contextMenuValues(exe)) {
    if (std::string why = writeValue(v); !why.empty())
      logLine("right-click menu entry failed: %s %s\\%s", why.c_str(), v.key.c_str(), v.name.c_str());
  }
}

}  // namespace kivo
