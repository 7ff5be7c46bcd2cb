#include "api/wifi.h"

#include "api/netsh.h"
#include "platform/shell.h"

#include <string>

namespace kivo {

const char* const kOptimiseScriptName = ".optimise.ps1";
const char* const kOptimiseRefused = "You said No to the Windows prompt, so nothing was changed.";

linkInfo wifiLink() {
  std::string out;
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
  elevation e = runasOutcome(r);
  if (e == elevation::unavailable) return {};
  // the consent prompt has been answered by now; only the result file tells the rest
  return [e] { return e; };
}

std::string optimiseScript(const optimisePaths& p, bool undo) { return "\xEF\xBB\xBF" + optimiseScriptWindows(p, undo); }

}  // namespace kivo
