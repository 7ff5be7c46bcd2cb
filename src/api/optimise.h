// Tuning the laptop's Wi-Fi for fast local transfers through a script run with administrator
// rights, and undoing it: "/api/optimise" and "/api/optimise/status".
#pragma once

#include "http/exchange.h"
#include "base/jsonfile.h"

#include <string>
#include <string_view>

namespace kivo {

struct optimisePaths {
  std::string script;  // the script itself
  std::string out;     // ".optimise.json", the script's result
  std::string exe;     // the running program
  std::string backup;  // ".optimise_backup.json"
  std::string power;   // ".optimise_power.txt"
  bool firewallOnly = false;  // only let Kivo through the firewall (the firewall advice's fix)
};

// A value made safe to stand between single quotes: PowerShell doubles each quote (of every kind
// it takes for one), the POSIX shell closes the quotes around an escaped one.
std::string psQuote(std::string_view s);
std::string shQuote(std::string_view s);
// The filled-in scripts: PowerShell text (without its byte-order mark) and POSIX shell text.
std::string optimiseScriptWindows(const optimisePaths& p, bool undo);
std::string optimiseScriptLinux(const optimisePaths& p, bool undo);

// One whole run; returns the status to publish.
json runOptimiser(bool undo, bool firewallOnly = false);

void handleOptimise(request& r, response& w);
void handleOptimiseStatus(request& r, response& w);

// Tests: the status back to "idle"; the wait between two reads of the result (nullptr restores the
// one-second sleep); a hook told when a run has published its result.
void resetOptimiseStatus();
void setOptimiseWait(void (*wait)());
json optimiseStatus();

}  // namespace kivo
