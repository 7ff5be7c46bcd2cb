/*
 * Runs the Wi-Fi tuning script with raised rights on a background thread and publishes its JSON
 * status for polling. handleBoost marks the status "running", starts a detached thread that calls
 * runBoost, and stores whatever that thread returns. runBoost writes the script, starts it
 * elevated, and polls for the script's result file, waiting through gWait between reads. gBoostMu
 * guards every read and write of the status. resetBoost, registered through onReset, restores the
 * idle status and the one-second wait.
 */
#include "optimise.h"

#include "state.h"

#include "core.h"
#include "files.h"
#include "log.h"
#include "reply.h"
#include "update.h"
#include "wifi.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

std::mutex gBoostMu;  // the optimiser lock: guards gBoost only
json gBoost = json{{"state", "idle"}};

void sleepSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }
// Atomic because setBoostWait may replace it while a run thread is calling it.
std::atomic<void (*)()> gWait{sleepSecond};

// With the default one-second wait, 180 tries give the script about three minutes.
constexpr int kTries = 180;

bool readResult(const std::string& path, json* out) {
  std::string text;
  if (!readFile(path, &text) || text.empty()) return false;
  // A leading UTF-8 byte-order mark is dropped before parsing. Text that isn't a JSON object
  // counts as no result yet, so polling goes on.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  *out = std::move(v);
  return true;
}

// through the files seam: a narrow file-system call would read a UTF-8 path in the ANSI code page
void removeQuietly(const std::string& path) { removeFile(path); }

}  // namespace

json runBoost(bool undo) {
  std::string err;
  boostPaths p;
  p.script = dataPath(kBoostScriptName);
  p.out = dataPath(".optimise.json");
  p.exe = exePath(&err);
  p.backup = dataPath(".optimise_backup.json");
  p.power = dataPath(".optimise_power.txt");
  // The previous result file is removed first, so the loop can't pick up an earlier run's output.
  removeQuietly(p.out);

  if (!writeFileAtomic(p.script, boostScript(p, undo), 0644))
    return json{{"state", "error"}, {"error", "Couldn't write the optimiser script."}};

  auto watch = startElevated(p.script);
  json cancelled = json{{"state", "cancelled"}, {"error", kBoostRefused}};
  // A watcher that didn't start is reported with the same status as a refusal.
  if (!watch) return cancelled;

  json result;
  for (int i = 0; i < kTries; ++i) {
    gWait.load()();
    if (readResult(p.out, &result)) {
      removeQuietly(p.script);
      return result;
    }
    elevation e = watch();
    if (e == elevation::refused) return cancelled;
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

void handleBoost(request& r, response& w) {
  bool undo = query(r, "undo") == "1";
  // While a run is in progress, a second request gets the running status and starts nothing.
  std::lock_guard<std::mutex> lk(gBoostMu);
  // the status may come whole from the script's file, so its "state" is compared, never converted
  if (auto it = gBoost.find("state"); it != gBoost.end() && *it == "running") {
    writeJSON(w, gBoost);
    return;
  }
  gBoost = json{{"state", "running"}};
  // runBoost runs without the lock, so status requests keep answering during the wait; the lock is
  // taken again only to publish the result.
  std::thread([undo] {
    json result = runBoost(undo);
    std::lock_guard<std::mutex> lk(gBoostMu);
    gBoost = result;
    logf("optimiser (undo=%s): %s", undo ? "true" : "false", jsonText(result).c_str());
  }).detach();
  writeJSON(w, gBoost);
}

void handleBoostStatus(request&, response& w) {
  std::lock_guard<std::mutex> lk(gBoostMu);
  writeJSON(w, gBoost);
}

void resetBoostStatus() {
  std::lock_guard<std::mutex> lk(gBoostMu);
  gBoost = json{{"state", "idle"}};
}

namespace {
void resetBoost() {
  resetBoostStatus();
  setBoostWait(nullptr);
}
}  // namespace

void setBoostWait(void (*wait)()) { gWait = wait ? wait : sleepSecond; }

json boostStatus() {
  std::lock_guard<std::mutex> lk(gBoostMu);
  return gBoost;
}

namespace {
const bool registered = onReset(resetBoost);
}
