#include "stores/hidden.h"

#include "stores/changes.h"
#include "base/resets.h"

#include "base/globals.h"
#include "base/jsonfile.h"

#include "platform/files.h"

#include <map>
#include <unordered_set>
#include <mutex>

namespace kivo {

namespace {

std::mutex hiddenMu;
// name -> true, a name being hidden exactly when its value is true; guarded by hiddenMu, with the
// writing of ".hidden.json"
std::map<std::string, bool> hidden;

void saveHiddenLocked() { writeFileAtomic(dataPath(".hidden.json"), jsonText(json(hidden)), 0644); }

// Whether name can be an entry of the data folder the list shows: one component, not a dot-file.
bool listable(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find_first_of("/\\") == std::string_view::npos;
}

// Which of names are entries of the data folder now. A long list is matched against one reading
// of the folder, a short one asks for each name.
std::vector<bool> presentAmong(const std::vector<std::string_view>& names) {
  std::vector<bool> out(names.size(), false);
  constexpr size_t kAskEach = 256;
  if (names.size() <= kAskEach) {
    // a name the system cannot tell about stays: dropping it would show what the user cleared
    for (size_t i = 0; i < names.size(); ++i) {
      if (!listable(names[i])) continue;
      pathState st = statPath(filesPath(names[i]), false, nullptr);
      out[i] = st == pathState::exists || st == pathState::unknown;
    }
    return out;
  }
  std::vector<dirEntry> found;
  if (!readDir(filesDir(), true, true, &found)) {
    for (size_t i = 0; i < names.size(); ++i) out[i] = listable(names[i]);
    return out;
  }
  std::unordered_set<std::string_view> there;
  there.reserve(found.size());
  for (auto const& e : found) there.insert(e.name);
  for (size_t i = 0; i < names.size(); ++i) out[i] = there.count(names[i]) != 0;
  return out;
}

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
  std::vector<std::string_view> names;
  names.reserve(m.size());
  for (auto const& [name, value] : m) names.push_back(name);
  std::vector<bool> there = presentAmong(names);
  std::map<std::string, bool> kept;
  for (size_t i = 0; i < names.size() && kept.size() < kMaxHidden; ++i)
    if (there[i]) kept.emplace(std::string(names[i]), true);
  bool pruned = kept.size() != m.size();
  std::lock_guard lk(hiddenMu);
  hidden = std::move(kept);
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

void keepHiddenAmong(const std::vector<std::string_view>& present) {
  std::lock_guard lk(hiddenMu);
  if (hidden.empty()) return;
  std::unordered_set<std::string_view> there(present.begin(), present.end());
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
