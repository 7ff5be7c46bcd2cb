/*
 * Caches each file's CRC-32 by path, valid only while its size and modification time still match,
 * in a table capped at kMaxCrcs under one mutex. The single and batch entry points each take crcMu
 * once and call the Locked helpers, so a batch costs one lock however many files it names.
 */
#include "stores/crcs.h"

#include "base/resets.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace kivo {

namespace {

// Some hundred bytes an entry: a few tens of MB at most, whatever the folders shared.
constexpr size_t kMaxCrcs = 200000;

struct crcEntry {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint32_t crc = 0;
};

std::mutex crcMu;
std::unordered_map<std::string, crcEntry> crcs;  // guarded by crcMu
std::deque<std::string> crcOrder;                // guarded by crcMu; oldest first, may name replaced paths

// Caller holds crcMu.
std::optional<uint32_t> knownLocked(const std::string& path, int64_t size, int64_t mtimeNs) {
  auto it = crcs.find(path);
  // A size or mtime mismatch counts as a miss, so a changed file is read again.
  if (it == crcs.end() || it->second.size != size || it->second.mtimeNs != mtimeNs) return std::nullopt;
  return it->second.crc;
}

// Caller holds crcMu.
void keepLocked(const std::string& path, int64_t size, int64_t mtimeNs, uint32_t crc) {
  // Re-keeping a known path updates it in place without moving it in crcOrder, so it keeps its
  // first age for eviction.
  auto [it, added] = crcs.insert_or_assign(path, crcEntry{size, mtimeNs, crc});
  if (added) crcOrder.push_back(path);
  // At 200000 entries, one new path makes 200001, so the single oldest path is erased.
  while (crcs.size() > kMaxCrcs && !crcOrder.empty()) {
    crcs.erase(crcOrder.front());
    crcOrder.pop_front();
  }
}

}  // namespace

std::optional<uint32_t> knownCrc(const std::string& path, int64_t size, int64_t mtimeNs) {
  std::lock_guard lock(crcMu);
  return knownLocked(path, size, mtimeNs);
}

void keepCrc(const std::string& path, int64_t size, int64_t mtimeNs, uint32_t crc) {
  std::lock_guard lock(crcMu);
  keepLocked(path, size, mtimeNs, crc);
}

void knownCrcs(std::span<const crcFile> files, std::vector<std::optional<uint32_t>>* out) {
  out->clear();
  out->reserve(files.size());
  std::lock_guard lock(crcMu);
  // The output keeps the order of files, with nullopt for each miss.
  for (auto const& f : files) out->push_back(knownLocked(*f.path, f.size, f.mtimeNs));
}

void keepCrcs(std::span<const crcFile> files) {
  if (files.empty()) return;
  std::lock_guard lock(crcMu);
  for (auto const& f : files) keepLocked(*f.path, f.size, f.mtimeNs, f.crc);
}

void resetCrcs() {
  std::lock_guard lock(crcMu);
  crcs.clear();
  crcOrder.clear();
}

namespace {
const bool registered = onReset(resetCrcs);
}

}  // namespace kivo
