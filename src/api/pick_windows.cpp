#include "api/pick.h"

#include "base/log.h"
#include "api/sendto.h"
#include "platform/shell.h"
#include "platform/wintext.h"
#include "api/update.h"

#include <windows.h>

#include <string>
#include <vector>

namespace kivo {

namespace {

std::string envVar(const wchar_t* name) {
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
  long rc = runCapture(args, out, &err, withErrors);
  if (rc < 0) return err;
  if (rc != 0) return "exit status " + std::to_string(rc);
  return "";
}

}  // namespace

bool runHelperDialog(bool folder, std::string* out, std::string* why) {
  *why = runFailure(folder ? powershellFolderArgs() : powershellPickerArgs(), false, out);
  return why->empty();
}

void installSendTo() {
  std::string err;
  std::string exe = exePath(&err);
  if (exe.empty()) return;
  std::string lnk = envVar(L"APPDATA") + "\\Microsoft\\Windows\\SendTo\\Kivo.lnk";
  std::string out;
  if (std::string why = runFailure(sendToArgs(sendToScript(lnk, exe)), true, &out); !why.empty())
    logLine("Send to shortcut failed: %s %s", why.c_str(), consoleText(out).c_str());
  for (auto const& run : contextMenuRuns(exe)) {
    out.clear();
    if (std::string why = runFailure(run, true, &out); !why.empty())
      logLine("right-click menu entry failed: %s %s", why.c_str(), consoleText(out).c_str());
  }
}

}  // namespace kivo
