/*
 * Keeps zip selections: each list of names is sorted and stripped of repeats, then hashed into a
 * token that later gives the same names back. Selections live in a map, with a queue that keeps
 * them oldest first and a running byte total; adding one drops the oldest past either bound. Each
 * new selection has the whole set written out by saveCoalesced, and loadSelections rebuilds the
 * set at start from that file. All of this state is guarded by selMu.
 */
#include "stores/zip_selections.h"

#include "base/clock.h"
#include "base/globals.h"
#include "base/jsonfile.h"
#include "base/log.h"
#include "base/resets.h"
#include "platform/crypto.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace kivo {

namespace {

constexpr size_t kMaxSelections = 256;
// The file is written whole at each new selection: a few MB at most.
constexpr size_t kMaxNameBytes = size_t{8} << 20;
constexpr long long kUnusedFor = 30LL * 24 * 3600;
constexpr const char* kFile = ".zipselections.json";

struct selection {
  std::vector<std::string> names;
  size_t bytes = 0;
  long long at = 0;  // Unix seconds it was made
};

std::mutex selMu;
std::map<std::string, selection> selections;  // guarded by selMu
std::deque<std::string> selOrder;             // guarded by selMu; oldest first
size_t selBytes = 0;                          // guarded by selMu
fileSaver selSaver;

// The token of sorted names without repeats.
std::string tokenOf(const std::vector<std::string>& names, size_t* bytes) {
  auto h = sha256Begin();
  *bytes = 0;
  for (auto const& n : names) {
    sha256Add(h, n);
    // The zero byte between names keeps ["ab","c"] and ["a","bc"] from hashing alike.
    sha256Add(h, std::string_view("\0", 1));
    *bytes += n.size() + 32;
  }
  // The token is the first 32 hex digits of the SHA-256, which is 128 bits of it.
  return sha256Hex(h).substr(0, 32);
}

void normalise(std::vector<std::string>* names) {
  // Sorting first makes the token the same whatever order the names came in.
  std::sort(names->begin(), names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
}

// Adds a selection as the newest and drops the oldest past the bounds. Under selMu.
void addLocked(const std::string& token, selection s) {
  selOrder.push_back(token);
  selBytes += s.bytes;
  selections[token] = std::move(s);
  // The size above 1 keeps the newest selection even when it alone passes the byte bound, so a 9
  // MB one stays and the token just returned stays valid.
  while (selOrder.size() > 1 && (selOrder.size() > kMaxSelections || selBytes > kMaxNameBytes)) {
    auto it = selections.find(selOrder.front());
    selBytes -= it->second.bytes;
    selections.erase(it);
    selOrder.pop_front();
  }
}

// Oldest first, as they are loaded again.
std::string selectionsText() {
  std::lock_guard lock(selMu);
  json list = json::array();
  for (auto const& token : selOrder) {
    auto const& s = selections.at(token);
    list.push_back(json{{"names", s.names}, {"at", s.at}});
  }
  return jsonText(json{{"selections", std::move(list)}});
}

}  // namespace

std::string keepSelection(std::vector<std::string> names) {
  normalise(&names);
  size_t bytes = 0;
  std::string token = tokenOf(names, &bytes);
  {
    std::lock_guard lock(selMu);
    // A repeated selection keeps its old place in the order and its old time, and causes no write.
    if (selections.count(token)) return token;
    addLocked(token, selection{std::move(names), bytes, wallSeconds()});
  }
  // Called after selMu is released, since selectionsText takes selMu itself and std::mutex cannot
  // be locked twice by one thread.
  saveCoalesced(selSaver, dataPath(kFile), 0600, selectionsText);
  return token;
}

std::optional<std::vector<std::string>> selectionOf(const std::string& token) {
  std::lock_guard lock(selMu);
  auto it = selections.find(token);
  if (it == selections.end()) return std::nullopt;
  return it->second.names;
}

void loadSelections() {
  std::string text;
  if (!readFile(dataPath(kFile), &text)) return;
  json v = json::parse(text, nullptr, false);
  if (!v.is_object() || !v.contains("selections") || !v["selections"].is_array()) {
    logLine("%s is damaged: the zip selections it held are dropped", kFile);
    return;
  }
  long long now = wallSeconds();
  size_t dropped = 0;
  std::lock_guard lock(selMu);
  for (auto const& item : v["selections"]) {
    // each selection stands alone: a damaged one goes, the others stay
    int64_t at = 0;
    if (!item.is_object() || !item.contains("names") || !item["names"].is_array() || !item.contains("at") ||
        !asInt64(item["at"], &at)) {
      ++dropped;
      continue;
    }
    std::vector<std::string> names;
    // A selection with no names counts as damaged.
    bool ok = !item["names"].empty();
    for (auto const& n : item["names"]) {
      if (!n.is_string() || n.get_ref<const std::string&>().empty()) {
        ok = false;
        break;
      }
      names.push_back(n.get<std::string>());
    }
    if (!ok) {
      ++dropped;
      continue;
    }
    // A selection made more than 30 days ago is left out without being counted as damaged.
    if (now - at > kUnusedFor) continue;
    normalise(&names);
    size_t bytes = 0;
    std::string token = tokenOf(names, &bytes);
    // The token is computed again from the normalised names, so repeats in the file become one
    // entry.
    if (selections.count(token)) continue;
    addLocked(token, selection{std::move(names), bytes, at});
  }
  if (dropped) logLine("%s: %lu damaged zip selections dropped", kFile, static_cast<unsigned long>(dropped));
}

void resetSelections() {
  std::lock_guard lock(selMu);
  selections.clear();
  selOrder.clear();
  selBytes = 0;
}

namespace {
const bool registered = onReset(resetSelections);
}

}  // namespace kivo
