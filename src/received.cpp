/*
 * Keeps the received record in memory as a map from name to Unix seconds and writes it to
 * ".received.json" on every mark. One mutex guards the map, the file write and the clock pointer,
 * so marks are saved one at a time.
 */
#include "received.h"

#include "core.h"
#include "store.h"

#include <ctime>
#include <limits>
#include <map>
#include <mutex>

namespace {

std::mutex receivedMu;
std::map<std::string, int64_t> received;  // guarded by receivedMu, with the writing of ".received.json"

int64_t realNow() { return static_cast<int64_t>(time(nullptr)); }
int64_t (*nowFn)() = realNow;

// Accepts only integers that fit int64_t; an unsigned value above its maximum, a float, a string
// or anything else yields false.
bool asInt64(const json& v, int64_t* out) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  *out = v.get<int64_t>();
  return true;
}

}  // namespace

void loadReceived() {
  std::string text;
  if (!readFile(dataPath(".received.json"), &text)) return;
  json v = json::parse(text, nullptr, false);
  if (!v.is_object()) return;
  std::map<std::string, int64_t> m;
  for (auto& [name, value] : v.items()) {
    // One bad value abandons the whole load and leaves the record as it was; m[name] inserts the
    // entry before asInt64 writes into it.
    if (!asInt64(value, &m[name])) return;
  }
  std::lock_guard lk(receivedMu);
  received = std::move(m);
}

void markReceived(const std::string& name) {
  std::lock_guard lk(receivedMu);
  received[name] = nowFn();
  writeFileAtomic(dataPath(".received.json"), jsonText(json(received)), 0644);
}

bool isReceived(const std::string& name) {
  std::lock_guard lk(receivedMu);
  return received.count(name) != 0;
}

int64_t receivedAt(const std::string& name) {
  std::lock_guard lk(receivedMu);
  auto it = received.find(name);
  return it == received.end() ? 0 : it->second;
}

void resetReceived() {
  std::lock_guard lk(receivedMu);
  received.clear();
}

void setReceivedClock(int64_t (*now)()) {
  std::lock_guard lk(receivedMu);
  nowFn = now ? now : realNow;
}
