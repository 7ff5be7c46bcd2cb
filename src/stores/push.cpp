/*
 * Hands out numbers from one growing counter to the names the laptop pushes. The name-to-number
 * map and the counter are kept in ".push.json"; markPush and unmarkPushAll rewrite that file whole
 * while holding pushMu, so the writes follow the order of the changes. Each path that changes the
 * markers calls listChanged.
 */
#include "stores/push.h"

#include "stores/changes.h"
#include "base/resets.h"

#include "base/globals.h"
#include "base/jsonfile.h"

#include <limits>
#include <map>
#include <mutex>

namespace kivo {

namespace {

std::mutex pushMu;
int64_t seq = 0;                        // guarded by pushMu: the last number handed out
std::map<std::string, int64_t> pushes;  // guarded by pushMu, with the writing of ".push.json"

void savePushLocked() {
  ojson table = ojson::object();
  for (auto& [name, n] : pushes) table[name] = n;
  ojson v = ojson::object();
  v["seq"] = seq;
  v["pushes"] = std::move(table);
  writeFileAtomic(dataPath(".push.json"), jsonText(v), 0644);
}

}  // namespace

void loadPush() {
  json v;
  if (!readJSONObject(dataPath(".push.json"), &v)) return;
  int64_t s = 0;
  // A missing or null "seq" counts as 0; one that is not an integer leaves the whole record as it
  // was.
  if (auto it = v.find("seq"); it != v.end() && !it->is_null() && !asInt64(*it, &s)) return;
  auto it = v.find("pushes");
  if (it == v.end() || !it->is_object()) return;
  std::map<std::string, int64_t> m;
  for (auto& [name, value] : it->items()) {
    // Any non-integer value also abandons the load. Example: seq 3 with a stored number of 5 sets
    // seq to 5, so the next push gets 6.
    if (!asInt64(value, &m[name])) return;
    // a damaged "seq" must not hand out a number that an earlier send already holds
    if (m[name] > s) s = m[name];
  }
  std::lock_guard lk(pushMu);
  seq = s;
  pushes = std::move(m);
  listChanged();
}

void markPush(const std::vector<std::string>& names) {
  std::lock_guard lk(pushMu);
  for (auto& name : names) {
    // At the int64 limit the counter stops, so later names share the top number.
    if (seq < std::numeric_limits<int64_t>::max()) ++seq;
    pushes[name] = seq;
  }
  savePushLocked();
  listChanged();
}

void unmarkPush(const std::string& name) { unmarkPushAll({name}); }

void unmarkPushAll(const std::vector<std::string_view>& names) {
  std::lock_guard lk(pushMu);
  size_t was = pushes.size();
  for (auto n : names) pushes.erase(std::string(n));
  // An unchanged size means none of the names had a marker, so nothing is written and no change is
  // signalled.
  if (pushes.size() == was) return;
  savePushLocked();
  listChanged();
}

int64_t pushOf(const std::string& name) {
  std::lock_guard lk(pushMu);
  auto it = pushes.find(name);
  return it == pushes.end() ? 0 : it->second;
}

int64_t pushSeq() {
  std::lock_guard lk(pushMu);
  return seq;
}

void resetPush() {
  std::lock_guard lk(pushMu);
  seq = 0;
  pushes.clear();
  listChanged();
}

namespace {
const bool registered = onReset(resetPush);
}

}  // namespace kivo
