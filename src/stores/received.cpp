#include "stores/received.h"

#include "stores/changes.h"
#include "base/clock.h"
#include "base/globals.h"
#include "base/resets.h"
#include "base/jsonfile.h"

#include <limits>
#include <map>
#include <mutex>

namespace kivo {

namespace {

std::mutex receivedMu;
std::map<std::string, int64_t> received;  // guarded by receivedMu, with the writing of ".received.json"
bool behind = false;  // guarded by receivedMu: the file lacks a change

void saveReceivedLocked() { behind = !writeFileAtomic(dataPath(".received.json"), jsonText(json(received)), 0644); }

}  // namespace

void loadReceived() {
  json v;
  if (!readJSONObject(dataPath(".received.json"), &v)) return;
  std::map<std::string, int64_t> m;
  for (auto& [name, value] : v.items()) {
    if (!asInt64(value, &m[name])) return;
  }
  std::lock_guard lk(receivedMu);
  received = std::move(m);
  listChanged();
}

void markReceived(const std::string& name) {
  std::lock_guard lk(receivedMu);
  received[name] = wallSeconds();
  saveReceivedLocked();
  listChanged();
}

void saveReceivedIfBehind() {
  std::lock_guard lk(receivedMu);
  if (behind) saveReceivedLocked();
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
  behind = false;
  listChanged();
}

namespace {
const bool registered = onReset(resetReceived);
}

}  // namespace kivo
