#include "stores/hidden.h"

#include "stores/changes.h"
#include "stores/present.h"
#include "base/resets.h"

#include "base/globals.h"
#include "base/jsonfile.h"

#include <map>
#include <mutex>

namespace kivo {

namespace {

std::mutex hiddenMu;
// name -> true, a name being hidden exactly when its value is true; guarded by hiddenMu, with the
// writing of ".hidden.json"
std::map<std::string, bool> hidden;

void saveHiddenLocked() { writeFileAtomic(dataPath(".hidden.json"), jsonText(json(hidden)), 0644); }

}  // namespace

void loadHidden() {
  json v;
  if (!readJSONObject(dataPath(".hidden.json"), &v)) return;
  std::map<std::string, bool> m;
  for (auto& [name, value] : v.items()) {
    if (!value.is_boolean()) return;
    // false means "not hidden"; keeping only true keeps the record's one meaning
    if (value.get<bool>()) m[name] = true;
  }
  bool pruned = dropAbsent(m) > 0;
  // past the bound the names last in order go, as hideAll leaves them out
  for (; m.size() > kMaxHidden; pruned = true) m.erase(std::prev(m.end()));
  std::lock_guard lk(hiddenMu);
  hidden = std::move(m);
  // written back at once, so that the next start reads the short record
  if (pruned) saveHiddenLocked();
  listChanged();
}

bool isHidden(const std::string& name) {
  std::lock_guard lk(hiddenMu);
  auto it = hidden.find(name);
  return it != hidden.end() && it->second;
}

void hide(const std::string& name) { hideAll({name}); }

void hideAll(const std::vector<std::string_view>& names) {
  if (names.empty()) return;
  std::vector<bool> there = presentAmong(names);
  std::lock_guard lk(hiddenMu);
  bool changed = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!there[i] || hidden.size() >= kMaxHidden) continue;
    changed = hidden.emplace(std::string(names[i]), true).second || changed;
  }
  if (!changed) return;
  saveHiddenLocked();
  listChanged();
}

void keepHiddenAmong(const presentNames& there) {
  std::lock_guard lk(hiddenMu);
  if (hidden.empty()) return;
  size_t before = hidden.size();
  std::erase_if(hidden, [&](auto const& kv) { return there.count(kv.first) == 0; });
  if (hidden.size() == before) return;
  saveHiddenLocked();
  listChanged();
}

void unhide(const std::string& name) {
  std::lock_guard lk(hiddenMu);
  auto it = hidden.find(name);
  if (it == hidden.end() || !it->second) return;
  hidden.erase(it);
  saveHiddenLocked();
  listChanged();
}

void resetHidden() {
  std::lock_guard lk(hiddenMu);
  hidden.clear();
  listChanged();
}

namespace {
const bool registered = onReset(resetHidden);
}

}  // namespace kivo
