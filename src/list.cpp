#include "list.h"

#include "core.h"
#include "folders.h"
#include "hidden.h"
#include "main.h"
#include "push.h"
#include "received.h"
#include "sending.h"
#include "shared.h"
#include "sys.h"
#include "upload.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace {

struct listItem {
  std::string name;
  int64_t size = 0;
  double mtime = 0;
  bool shared = false;
  int64_t push = 0;
  std::string from;
  std::string state;
  int pct = 0;
  int64_t done = 0;
  bool folder = false;
  int count = 0;
};

ojson itemJSON(const listItem& it) {
  ojson o;
  o["name"] = it.name;
  o["size"] = it.size;
  o["mtime"] = it.mtime;
  if (it.shared) o["shared"] = true;
  if (it.push != 0) o["push"] = it.push;
  if (!it.from.empty()) o["from"] = it.from;
  if (!it.state.empty()) o["state"] = it.state;
  if (it.pct != 0) o["pct"] = it.pct;
  if (it.done != 0) o["done"] = it.done;
  if (it.folder) o["folder"] = true;
  if (it.count != 0) o["count"] = it.count;
  return o;
}

// Seconds with the milliseconds as the fraction.
double seconds(const timespec& t) {
  int64_t ms = static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  return static_cast<double>(ms) / 1000.0;
}

double seconds(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}

std::optional<listItem> entryFor(const std::string& name, const std::string& path, bool shared, bool host) {
  bool received = isReceived(name);
  if (!host && received) return std::nullopt;  // phones are never offered back what phones sent
  if (isHidden(name)) return std::nullopt;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  listItem it;
  it.name = name;
  it.shared = shared;
  it.push = pushOf(name);
  sendProgress sp;
  if (S_ISDIR(st.st_mode)) {
    auto sum = summarize(path);
    it.folder = true;
    it.size = sum->size;
    it.count = sum->count;
    it.mtime = sum->mtime == std::chrono::system_clock::time_point{} ? seconds(st.st_mtim) : seconds(sum->mtime);
    sp = folderSendState(name, it.size);
  } else if (S_ISREG(st.st_mode)) {
    it.size = st.st_size;
    it.mtime = seconds(st.st_mtim);
    sp = sendState(name);
  } else {
    return std::nullopt;
  }
  it.state = sp.state;
  it.pct = sp.pct;
  it.done = sp.done;
  if (received) it.from = "phone";
  return it;
}

}  // namespace

void handleList(request& r, response& w) {
  bool host = isHost(r);
  std::vector<listItem> items;

  if (DIR* d = opendir(gDataDir.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    for (auto const& n : names) {
      if (auto it = entryFor(n, dataPath(n), false, host)) items.push_back(std::move(*it));
    }
  }

  std::map<std::string, std::string> sharedCopy;
  {
    std::lock_guard lk(sharedLock());
    sharedCopy = sharedItemsLocked();
  }
  for (auto const& [name, path] : sharedCopy) {
    if (auto it = entryFor(name, path, true, host)) items.push_back(std::move(*it));
  }

  if (host) {
    auto nowWall = std::chrono::system_clock::now();
    double top = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(nowWall.time_since_epoch()).count()) +
                 1000000.0;
    auto nowMono = uploadClockNow();
    std::lock_guard lk(uploadsLock());
    for (auto const& [id, u] : uploadsLocked()) {
      {
        std::lock_guard ulk(u->mu);
        if (nowMono - u->last > std::chrono::seconds(10)) continue;
      }
      listItem it;
      it.name = u->dir.empty() ? u->name : u->dir + "/" + u->name;
      it.size = u->size;
      it.mtime = top;
      it.from = "phone";
      it.state = "receiving";
      int64_t got = u->got;
      it.pct = u->size >= 1 ? static_cast<int>(got * 100 / u->size) : 0;
      it.done = got;
      items.push_back(std::move(it));
    }
  }

  std::stable_sort(items.begin(), items.end(), [](const listItem& a, const listItem& b) { return a.mtime > b.mtime; });
  ojson out = ojson::array();
  for (auto const& it : items) out.push_back(itemJSON(it));
  writeJSON(w, out);
}

void handleClear(request& r, response& w) {
  std::string body = readBodyUpTo(r, 4 << 20);
  json list = json::parse(body, nullptr, false);
  if (list.is_null() && !list.is_discarded()) list = json::array();
  bool ok = list.is_array() && std::all_of(list.begin(), list.end(), [](const json& v) { return v.is_string(); });
  if (!ok) return httpError(w, 400, "bad list");

  int cleared = 0;
  for (auto const& v : list) {
    std::string name = v.get<std::string>();
    if (sendState(name).state == "sending") continue;
    bool wasShared;
    {
      std::lock_guard lk(sharedLock());
      wasShared = sharedItemsLocked().erase(name) > 0;
      saveSharedLocked();
    }
    unmarkPush(name);
    if (!wasShared) {
      std::lock_guard lk(hiddenLock());
      hiddenNamesLocked()[name] = true;
      saveHiddenLocked();
    }
    ++cleared;
  }
  writeJSON(w, json{{"cleared", cleared}});
}

bool localPath(const std::string& name, std::string* path) {
  if (sharedLookup(name, path)) return true;
  if (name.empty() || name.front() == '.' || name.find_first_of("/\\") != std::string::npos) return false;
  std::string p = dataPath(name);
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return false;
  *path = p;
  return true;
}

void handleOpenFile(request& r, response& w) {
  std::string path;
  if (localPath(query(r, "name"), &path)) {
    if (query(r, "reveal") == "1") {
      revealFile(path);
    } else {
      shellExecute("open", path, "");
    }
  }
  writeJSON(w, json{{"ok", true}});
}
