#include "api/zip_ahead.h"

#include "api/zip_crc.h"
#include "stores/crcs.h"

#include <cstring>

namespace kivo {

bool openExact(const std::string& path, const zipMember& m, openMember* f) {
  fileInfo info;
  f->fd = openForReading(path, &info);
  return f->fd != kNoFile && sameFile(info, m);
}

void crcAhead::run(size_t from) {
  for (size_t i = from; i < job.z.members.size() && !cancel; ++i) {
    const zipMember& m = job.z.members[i];
    uint32_t crc = 0;
    if (m.size > kSmallMember) memberCrc(job.paths[i], m.size, m.mtimeNs, &crc, &cancel);
    std::lock_guard lock(mu);
    next = i + 1;
    cv.notify_all();
  }
  std::lock_guard lock(mu);
  next = job.z.members.size();
  cv.notify_all();
}

void smallAhead::run() {
  size_t i = first;
  for (int slot = 0; i < last; slot ^= 1) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !ready[slot] || cancel; });
      if (cancel) break;
    }
    batch& b = slots[slot];
    b.bytes.size = 0;
    b.owed.clear();
    b.crcs.clear();
    b.ok = true;
    while (i < last && b.bytes.size < kPendingLimit && !cancel.load(std::memory_order_relaxed)) {
      if (!readMember(i, b)) {
        b.ok = false;
        break;
      }
      ++i;
    }
    b.end = i;
    {
      std::lock_guard lock(mu);
      ready[slot] = true;
    }
    cv.notify_all();
    if (!b.ok) break;
  }
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
}

bool appendSmallMember(const zipJob& job, size_t i, outBuffer& out, std::optional<uint32_t> known, uint32_t* crc) {
  const zipMember& m = job.z.members[i];
  auto head = static_cast<size_t>(localHeaderSize(m));
  auto size = static_cast<size_t>(m.size);
  openMember f;
  if (!openExact(job.paths[i], m, &f)) return false;
  char* data = out.bytes.get() + out.size + head;
  for (size_t got = 0; got < size;) {
    int64_t k = readAt(f.fd, static_cast<int64_t>(got), data + got, size - got);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  if (!known) known = knownCrc(job.paths[i], m.size, m.mtimeNs);
  if (!known) {
    known = zipCrc(0, data, size);
    keepCrc(job.paths[i], m.size, m.mtimeNs, *known);
  }
  *crc = *known;
  std::string h = localHeader(m, *crc);
  std::memcpy(out.bytes.get() + out.size, h.data(), head);
  out.size += head + size;
  return true;
}

bool smallAhead::readMember(size_t i, batch& b) {
  uint32_t crc = 0;
  if (!appendSmallMember(job, i, b.bytes, std::nullopt, &crc)) return false;
  b.owed.emplace_back(job.rowOf[i], job.z.members[i].size);
  b.crcs.emplace_back(i, crc);
  return true;
}

}  // namespace kivo
