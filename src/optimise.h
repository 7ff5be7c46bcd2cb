// Tuning the laptop's Wi-Fi for fast local transfers through a script run with administrator
// rights, and undoing it: "/api/optimise" and "/api/optimise/status".
#pragma once

#include "http.h"
#include "store.h"

#include <string>
#include <string_view>

struct boostPaths {
  std::string script;  // the script itself
  std::string out;     // ".optimise.json", the script's result
  std::string exe;     // the running program
  std::string backup;  // ".optimise_backup.json"
  std::string power;   // ".optimise_power.txt"
};

// A value made safe to stand between single quotes: PowerShell doubles each quote (of every kind
// it takes for one), the POSIX shell closes the quotes around an escaped one.
std::string psQuote(std::string_view s);
std::string shQuote(std::string_view s);
// The filled-in scripts: PowerShell text (without its byte-order mark) and POSIX shell text.
std::string boostScriptWindows(const boostPaths& p, bool undo);
std::string boostScriptLinux(const boostPaths& p, bool undo);

// One whole run; returns the status to publish.
json runBoost(bool undo);

void handleBoost(request& r, response& w);
void handleBoostStatus(request& r, response& w);

// Tests: the status back to "idle"; the wait between two reads of the result (nullptr restores the
// one-second sleep); a hook told when a run has published its result.
void resetBoostStatus();
void setBoostWait(void (*wait)());
json boostStatus();
