/*
 * Runs the Wi-Fi optimiser script with administrator rights on a background thread and publishes
 * its status as JSON. handleOptimise marks the status "running" under gOptimiseMu and starts a
 * detached thread. That thread calls runOptimiser, which writes the script, starts it elevated and
 * polls for the result file the script leaves, then stores the result as the new status.
 * handleOptimiseStatus and optimiseStatus read the same status under the lock, and a process reset
 * puts it back to idle and restores the one-second wait.
 */
#include "api/optimise.h"

#include "base/resets.h"

#include "base/globals.h"
#include "platform/files.h"
#include "base/log.h"
#include "http/reply.h"
#include "api/update.h"
#include "api/wifi.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace kivo {

namespace {

std::mutex gOptimiseMu;  // the optimiser lock: guards gOptimise only
json gOptimise = json{{"state", "idle"}};

void sleepSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }
// Atomic so a test can swap the wait while a run's thread is calling it; setOptimiseWait never
// stores null.
std::atomic<void (*)()> gWait{sleepSecond};

// With the one-second wait, 180 polls give the script about three minutes.
constexpr int kTries = 180;

bool readResult(const std::string& path, json* out) {
  std::string text;
  if (!readFile(path, &text) || text.empty()) return false;
  // A UTF-8 byte-order mark is dropped before parsing; a parse error yields a discarded value
  // instead of throwing, and anything but an object counts as no result yet.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  *out = std::move(v);
  return true;
}

// through the files seam: a narrow file-system call would read a UTF-8 path in the ANSI code page
void removeQuietly(const std::string& path) { removeFile(path); }

}  // namespace

const char* const kOptimiseNoPrompt = "Couldn't ask for administrator rights, so nothing was changed.";

elevation runasOutcome(int shellResult) {
  constexpr int kAccessDenied = 5;  // SE_ERR_ACCESSDENIED
  // ShellExecute reports success with any value above 32; access denied is taken as the user
  // refusing the prompt, every other failure as no prompt at all.
  if (shellResult > 32) return elevation::running;
  return shellResult == kAccessDenied ? elevation::refused : elevation::unavailable;
}

elevation pkexecOutcome(int status) {
  // 126 is read as refused and 127 as unavailable; any other status is the script's own exit, so
  // it ended.
  if (status == 126) return elevation::refused;
  if (status == 127) return elevation::unavailable;
  return elevation::ended;
}

json runOptimiser(bool undo, bool firewallOnly) {
  std::string err;
  optimisePaths p;
  // Undo ignores the firewall-only flag.
  p.firewallOnly = firewallOnly && !undo;
  p.script = dataPath(kOptimiseScriptName);
  p.out = dataPath(".optimise.json");
  p.exe = exePath(&err);
  p.backup = dataPath(".optimise_backup.json");
  p.power = dataPath(".optimise_power.txt");
  // A result file left by an earlier run would otherwise be read as this run's.
  removeQuietly(p.out);

  if (!writeFileAtomic(p.script, optimiseScript(p, undo), 0644))
    return json{{"state", "error"}, {"error", "Couldn't write the optimiser script."}};

  auto watch = startElevated(p.script);
  json cancelled = json{{"state", "cancelled"}, {"error", kOptimiseRefused}};
  json noPrompt = json{{"state", "error"}, {"error", kOptimiseNoPrompt}};
  if (!watch) return noPrompt;

  json result;
  for (int i = 0; i < kTries; ++i) {
    gWait.load()();
    if (readResult(p.out, &result)) {
      removeQuietly(p.script);
      return result;
    }
    elevation e = watch();
    if (e == elevation::refused) return cancelled;
    if (e == elevation::unavailable) return noPrompt;
    // An ended script with no result file stops the polling early with the didn't-finish error.
    if (e == elevation::ended) {
      // it may have finished between the read and the question
      if (readResult(p.out, &result)) {
        removeQuietly(p.script);
        return result;
      }
      break;
    }
  }
  return json{{"state", "error"}, {"error", "The optimiser didn't finish. Try again."}};
}

void handleOptimise(request& r, response& w) {
  bool undo = query(r, "undo") == "1";
  // the firewall advice's one button: the same elevated script, its firewall step alone
  bool firewallOnly = query(r, "firewall") == "1";
  std::lock_guard<std::mutex> lk(gOptimiseMu);
  // the status may come whole from the script's file, so its "state" is compared, never converted
  if (auto it = gOptimise.find("state"); it != gOptimise.end() && *it == "running") {
    writeJSON(w, gOptimise);
    return;
  }
  // Set before the thread starts and while the lock is held, so a second request in the meantime
  // sees "running" and starts nothing.
  gOptimise = json{{"state", "running"}};
  std::thread([undo, firewallOnly] {
    json result = runOptimiser(undo, firewallOnly);
    std::lock_guard<std::mutex> lk(gOptimiseMu);
    gOptimise = result;
    logLine("optimiser (undo=%s): %s", undo ? "true" : "false", jsonText(result).c_str());
  }).detach();
  writeJSON(w, gOptimise);
}

void handleOptimiseStatus(request&, response& w) {
  std::lock_guard<std::mutex> lk(gOptimiseMu);
  writeJSON(w, gOptimise);
}

void resetOptimiseStatus() {
  std::lock_guard<std::mutex> lk(gOptimiseMu);
  gOptimise = json{{"state", "idle"}};
}

namespace {
void resetOptimise() {
  resetOptimiseStatus();
  setOptimiseWait(nullptr);
}
}  // namespace

void setOptimiseWait(void (*wait)()) { gWait = wait ? wait : sleepSecond; }

json optimiseStatus() {
  std::lock_guard<std::mutex> lk(gOptimiseMu);
  return gOptimise;
}

namespace {
const bool registered = onReset(resetOptimise);
}

}  // namespace kivo
