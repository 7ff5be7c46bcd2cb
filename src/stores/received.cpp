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
std::map<std::string, int64_t> received;  // guarded by receivedMu
fileSaver receivedSaver;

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
  {
    std::lock_guard lk(receivedMu);
    received[name] = wallSeconds();
    listChanged();
  }
  saveCoalesced(receivedSaver, dataPath(".received.json"), 0644, [] {
    std::lock_guard lk(receivedMu);
    return jsonText(json(received));
  });
}

void saveReceivedIfBehind() {
  if (!saverBehind(receivedSaver)) return;
  saveCoalesced(receivedSaver, dataPath(".received.json"), 0644, [] {
    std::lock_guard lk(receivedMu);
    return jsonText(json(received));
  });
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
  {
    std::lock_guard sl(receivedSaver.mu);
    receivedSaver.behind = false;
  }
  listChanged();
}

namespace {
const bool registered = onReset(resetReceived);
}

}  // namespace kivo
