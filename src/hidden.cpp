/*
 * Keeps the set of hidden names in a mutex-guarded map, loaded from and saved to ".hidden.json" as
 * an object of name-to-true entries. loadHidden replaces the map only when the whole file parses
 * as an object of booleans. unhide and saveHiddenLocked write the file while the lock is held, so
 * writes of the record never interleave.
 */
#include "hidden.h"

#include "state.h"

#include "core.h"
#include "store.h"

namespace {

std::mutex hiddenMu;
std::map<std::string, bool> hidden;  // guarded by hiddenMu, with the writing of ".hidden.json"

}  // namespace

std::mutex& hiddenLock() { return hiddenMu; }
// Both hand out the lock and the map so that a caller can change the record and call
// saveHiddenLocked under one lock.
std::map<std::string, bool>& hiddenNamesLocked() { return hidden; }

void loadHidden() {
  std::string text;
  if (!readFile(dataPath(".hidden.json"), &text)) return;
  json v = json::parse(text, nullptr, false);
  if (!v.is_object()) return;
  std::map<std::string, bool> m;
  for (auto& [name, value] : v.items()) {
    // One non-boolean value abandons the whole load, leaving the map as it was.
    if (!value.is_boolean()) return;
    // false means "not hidden"; keeping only true keeps the record's one meaning
    if (value.get<bool>()) m[name] = true;
  }
  std::lock_guard lk(hiddenMu);
  hidden = std::move(m);
}

bool isHidden(const std::string& name) {
  std::lock_guard lk(hiddenMu);
  auto it = hidden.find(name);
  return it != hidden.end() && it->second;
}

void unhide(const std::string& name) {
  std::lock_guard lk(hiddenMu);
  auto it = hidden.find(name);
  if (it == hidden.end() || !it->second) return;
  hidden.erase(it);
  saveHiddenLocked();
}

// The caller must hold hiddenMu.
void saveHiddenLocked() { writeFileAtomic(dataPath(".hidden.json"), jsonText(json(hidden)), 0644); }

void resetHidden() {
  std::lock_guard lk(hiddenMu);
  hidden.clear();
}

namespace {
const bool registered = onReset(resetHidden);
}
