#include "stores/shared.h"

#include "stores/changes.h"
#include "base/resets.h"

#include "platform/utf8.h"

#include "base/globals.h"
#include "platform/fspath.h"
#include "stores/hidden.h"
#include "base/log.h"
#include "base/names.h"
#include "stores/push.h"
#include "base/jsonfile.h"
#include "platform/files.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxNameTries = 10000;

std::mutex sharedMu;
// display name -> absolute path; guarded by sharedMu, with the writing of ".shared.json"
std::map<std::string, std::string> items;

// The absolute, clean form of a path as a user or the command line gave it; empty when unusable.
std::string cleanPath(std::string_view raw) {
  size_t b = raw.find_first_not_of('"');
  size_t e = raw.find_last_not_of('"');
  std::string p = b == std::string::npos ? std::string() : std::string(trimSpace(raw.substr(b, e - b + 1)));
  // An empty path would otherwise stand for the current folder. Names that are not UTF-8 could
  // not be stored and shown as they are.
  if (p.empty() || p.find('\0') != std::string::npos || !isValidUTF8(p)) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(fsPath(p), ec);
  if (ec) return {};
  std::string s = fsText(abs.lexically_normal());
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Whether the data folder holds an entry of that name. Only a name that cannot be there at all
// is free: a failing query for another reason counts as an entry.
bool inDataFolder(const std::string& name) {
  pathState s = statPath(filesPath(name), false, nullptr);
  return s == pathState::exists || s == pathState::unknown;
}

// A display name that is neither in the table nor in the data folder; empty when none turns up.
std::string freeNameLocked(const std::string& path) {
  std::string base = path.substr(path.rfind('/') + 1);
  if (base.empty()) base = path;
  std::string ext(extensionOf(base));
  std::string stem = base.substr(0, base.size() - ext.size());
  std::string candidate = base;
  for (int n = 1; items.count(candidate) || inDataFolder(candidate); ++n) {
    if (n > kMaxNameTries) return {};
    candidate = stem + " (" + std::to_string(n) + ")" + ext;
  }
  return candidate;
}

void saveSharedLocked() { writeFileAtomic(dataPath(".shared.json"), jsonText(json(items), 2), 0644); }

}  // namespace

void loadShared() {
  json v;
  if (!readJSONObject(dataPath(".shared.json"), &v)) return;
  std::map<std::string, std::string> m;
  for (auto& [name, path] : v.items()) {
    if (!path.is_string()) return;
    m[name] = path.get<std::string>();
  }
  std::lock_guard lk(sharedMu);
  items = std::move(m);
  listChanged();
}

bool sharedLookup(const std::string& name, std::string* path) {
  std::lock_guard lk(sharedMu);
  auto it = items.find(name);
  if (it == items.end()) return false;
  *path = it->second;
  return true;
}

std::map<std::string, std::string> sharedItems() {
  std::lock_guard lk(sharedMu);
  return items;
}

std::vector<std::string> addSharedEach(size_t count, const std::function<std::string_view(size_t)>& pathAt) {
  std::vector<std::string> names;
  std::lock_guard lk(sharedMu);
  for (size_t i = 0; i < count; ++i) {
    std::string path = cleanPath(pathAt(i));
    if (path.empty()) continue;
    fileInfo info;
    if (statPath(path, true, &info) != pathState::exists || !(info.kind == fileKind::file || info.kind == fileKind::dir))
      continue;
    bool known = false;
    for (auto& [name, p] : items) {
      if (p == path) {
        names.push_back(name);
        known = true;
        break;
      }
    }
    if (known) continue;
    std::string name = freeNameLocked(path);
    if (name.empty()) continue;
    items[name] = path;
    names.push_back(name);
    unhide(name);  // the hidden record's lock inside the table's: always in this order
    logLine("sharing %s from %s", name.c_str(), path.c_str());
  }
  saveSharedLocked();
  listChanged();
  return names;
}

std::vector<std::string> addShared(const std::vector<std::string>& paths) {
  return addSharedEach(paths.size(), [&](size_t i) { return std::string_view(paths[i]); });
}

bool stopSharing(const std::string& name) {
  std::vector<std::string_view> names{name};
  stopSharingAll(&names);
  return names.empty();
}

void stopSharingAll(std::vector<std::string_view>* names) {
  bool any = false;
  std::vector<std::string_view> all = *names;
  {
    std::lock_guard lk(sharedMu);
    auto kept = std::remove_if(names->begin(), names->end(), [&](std::string_view n) {
      bool was = items.erase(std::string(n)) > 0;
      any = any || was;
      return was;
    });
    names->erase(kept, names->end());
    if (any) saveSharedLocked();
  }
  if (any) listChanged();
  unmarkPushAll(all);
}

void resetSharedTables() {
  std::lock_guard lk(sharedMu);
  items.clear();
  listChanged();
}

namespace {
const bool registered = onReset(resetSharedTables);
}

}  // namespace kivo
