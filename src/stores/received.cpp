/*
 * Keeps name-to-receipt-time pairs, capped at kMaxReceived by evicting the smallest time. The
 * pairs are saved through a coalescing saver that snapshots the table with receivedText. Changes
 * edit the table under receivedMu and save only after releasing it, because receivedText takes
 * receivedMu itself.
 */
#include "stores/received.h"

#include "stores/changes.h"
#include "stores/present.h"
#include "base/clock.h"
#include "base/globals.h"
#include "base/resets.h"
#include "base/jsonfile.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

namespace kivo {

namespace {

std::mutex receivedMu;
std::map<std::string, int64_t, std::less<>> received;  // guarded by receivedMu
fileSaver receivedSaver;

std::string receivedText() {
  std::lock_guard lk(receivedMu);
  return jsonText(json(received));
}

void saveReceived() { saveCoalesced(receivedSaver, dataPath(".received.json"), 0644, receivedText); }

// Past the bound the oldest receipt goes: it only loses its mark.
void boundReceivedLocked() {
  // Each removal is a linear scan; equal times go to the first name in sort order.
  while (received.size() > kMaxReceived) {
    auto oldest = std::min_element(received.begin(), received.end(),
                                   [](auto const& a, auto const& b) { return a.second < b.second; });
    received.erase(oldest);
  }
}

}  // namespace

void loadReceived() {
  json v;
  if (!readJSONObject(dataPath(".received.json"), &v)) return;
  std::map<std::string, int64_t, std::less<>> m;
  for (auto& [name, value] : v.items()) {
    // One non-integer value abandons the whole file and leaves the record as it was.
    if (!asInt64(value, &m[name])) return;
  }
  size_t read = m.size();
  dropAbsent(m);
  bool pruned;
  {
    std::lock_guard lk(receivedMu);
    received = std::move(m);
    boundReceivedLocked();
    // Comparing with the count read catches names dropped both by dropAbsent and by the bound.
    pruned = received.size() != read;
    listChanged();
  }
  // written back at once, so that the next start reads the short record
  if (pruned) saveReceived();
}

void markReceived(const std::string& name) {
  {
    std::lock_guard lk(receivedMu);
    received[name] = wallSeconds();
    boundReceivedLocked();
    listChanged();
  }
  saveReceived();
}

void keepReceivedAmong(const presentNames& there) {
  {
    std::lock_guard lk(receivedMu);
    if (dropGone(received, there) == 0) return;
  }
  saveReceived();
}

void saveReceivedIfBehind() {
  // Nothing is written unless the saver reports that its last write is behind.
  if (!saverBehind(receivedSaver)) return;
  saveReceived();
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
    // receivedSaver.mu is taken while receivedMu is held, so the behind flag is cleared together
    // with the table.
    std::lock_guard sl(receivedSaver.mu);
    receivedSaver.behind = false;
  }
  listChanged();
}

namespace {
const bool registered = onReset(resetReceived);
}

}  // namespace kivo
