/*
 * Reads the Wi-Fi link through netsh and starts the boost script as administrator through
 * PowerShell.
 */
#include "wifi.h"

#include "netsh.h"
#include "sys.h"

#include <string>

const char* const kBoostScriptName = ".optimise.ps1";
const char* const kBoostRefused = "You said No to the Windows prompt, so nothing was changed.";

linkInfo wifiLink() {
  std::string out;
  // A failed netsh run yields an "unknown" verdict with a tip.
  if (runCapture({"netsh", "wlan", "show", "interfaces"}, &out) != 0) {
    linkInfo r;
    r.Verdict = "unknown";
    r.Tip = "Couldn't read Wi-Fi status.";
    return r;
  }
  return parseNetsh(consoleText(out));
}

std::function<elevation()> startElevated(const std::string& script) {
  int r = shellExecute("runas", "powershell.exe",
                       "-NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \"" + script + "\"");
  // A result of 32 or less counts as failure; the empty function tells the caller nothing started.
  if (r <= 32) return {};
  // the consent prompt has been answered by now; only the result file tells the rest
  return [] { return elevation::running; };
}

// The UTF-8 byte order mark makes Windows PowerShell read the script as UTF-8.
std::string boostScript(const boostPaths& p, bool undo) { return "\xEF\xBB\xBF" + boostScriptWindows(p, undo); }
