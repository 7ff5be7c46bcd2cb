#include "wifi.h"

#include "netsh.h"
#include "sys.h"
#include "wintext.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

const char* const kBoostScriptName = ".optimise.ps1";
const char* const kBoostRefused = "You said No to the Windows prompt, so nothing was changed.";

namespace {

}  // namespace

linkInfo wifiLink() {
  std::string out;
  if (runCapture({"netsh", "wlan", "show", "interfaces"}, &out, nullptr, true) != 0) {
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
