/*
 * Reads ahead of a zip's sender. crcAhead walks the large members on one thread so their CRCs are
 * kept early, and the sender blocks in await until a member has had its turn. smallAhead cuts a
 * run of small members into batches by the layout alone. Its reader threads fill them into
 * rotating slots, and the sender takes each with next() and frees it with sent(). The destructors
 * set the cancel flags, wake every waiter and join.
 */
#include "api/zip_ahead.h"

#include "api/zip_crc.h"
#include "platform/machine.h"
#include "stores/crcs.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace kivo {

bool openExact(const std::string& path, const zipMember& m, openMember* f) {
  fileInfo info;
  f->fd = openForReading(path, &info);
  // Fails when the file cannot be opened or its kind, size or time differ from the layout. An
  // opened descriptor is closed by openMember either way.
  return f->fd != kNoFile && sameFile(info, m);
}

void crcAhead::run(size_t from) {
  for (size_t i = from; i < job.z.members.size() && !cancel; ++i) {
    const zipMember& m = job.z.members[i];
    uint32_t crc = 0;
    // Small members are skipped yet still advance next, so await never stalls on them. The local
    // crc is not used afterwards.
    if (m.size > kSmallMember) memberCrc(job.paths[i], m.size, m.mtimeNs, &crc, &cancel);
    std::lock_guard lock(mu);
    next = i + 1;
    cv.notify_all();
  }
  std::lock_guard lock(mu);
  next = job.z.members.size();
  cv.notify_all();
}

namespace {
std::atomic<size_t> readersSet{0};
}  // namespace

size_t zipReadersNow() {
  size_t n = readersSet.load();
  return n > 0 ? n : zipReaders(usableProcessors());
}

void setZipReaders(size_t n) { readersSet = n; }

smallAhead::smallAhead(const zipJob& job, size_t from, size_t to) : job(job), first(from) {
  for (size_t i = from; i < to;) {
    size_t bytes = 0;
    // A batch takes members until it reaches kBatch bytes, so its last member may carry it past
    // kBatch. ends[n] is the first member after batch n.
    for (; i < to && bytes < kBatch; ++i)
      bytes += static_cast<size_t>(localHeaderSize(job.z.members[i]) + job.z.members[i].size);
    ends.push_back(i);
  }
  // A reader the system cannot start (its threads run out) leaves its batches to the others: the
  // readers learn how many they are only once all are started.
  size_t want = std::min(zipReadersNow(), ends.size());
  readers.reserve(want);
  try {
    while (readers.size() < want) readers.emplace_back([this, r = readers.size()] { read(r); });
  } catch (const std::system_error&) {
    // Fewer readers still cover every batch, because each reads n, n + readerCount, and so on.
    // Only when none started is the error passed on.
    if (readers.empty()) throw;
  }
  {
    std::lock_guard lock(mu);
    readerCount = readers.size();
    // Two slots per reader. readerCount is set only after every start, and the readers wait for it
    // before their first batch.
    slots.resize(2 * readerCount);
    holds.assign(slots.size(), kNone);
  }
  cv.notify_all();
}

smallAhead::~smallAhead() {
  {
    std::lock_guard lock(mu);
    cancelled = true;
    cancel = true;
  }
  cv.notify_all();
  for (auto& t : readers) t.join();
}

smallAhead::batch* smallAhead::next() {
  std::unique_lock lock(mu);
  if (given == ends.size()) return nullptr;
  size_t slot = given % slots.size();
  // Batch given sits in slot given % slots.size(). With 2 readers and 4 slots, batch 5 is in slot
  // 1 and is ready once holds[1] is 5.
  cv.wait(lock, [&] { return holds[slot] == given; });
  return &slots[slot];
}

void smallAhead::sent() {
  {
    std::lock_guard lock(mu);
    holds[given % slots.size()] = kNone;
    ++given;
  }
  cv.notify_all();
}

void smallAhead::read(size_t reader) {
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return readerCount > 0 || cancelled; });
    if (cancelled) return;
  }
  std::vector<crcFile> files;
  std::vector<std::optional<uint32_t>> known;
  for (size_t n = reader; n < ends.size(); n += readerCount) {
    {
      std::unique_lock lock(mu);
      // its slot is free once the batch a round of slots before it was given back
      cv.wait(lock, [&] { return n < given + slots.size() || cancelled; });
      if (cancelled) return;
    }
    batch& b = slots[n % slots.size()];
    b.ok = fill(n, b, files, known);
    {
      std::lock_guard lock(mu);
      holds[n % slots.size()] = n;
    }
    cv.notify_all();
    // the sender stops at a failed batch; the batches after it are not needed
    if (!b.ok) return;
  }
}

bool smallAhead::fill(size_t n, batch& b, std::vector<crcFile>& files, std::vector<std::optional<uint32_t>>& known) {
  const size_t from = n == 0 ? first : ends[n - 1];
  b.bytes.size = 0;
  b.owed.clear();
  b.crcs.clear();
  b.end = from;
  files.clear();
  for (size_t i = from; i < ends[n]; ++i) files.push_back({&job.paths[i], job.z.members[i].size, job.z.members[i].mtimeNs, 0});
  knownCrcs(files, &known);
  bool ok = true;
  size_t fresh = 0;  // the CRCs computed, gathered at the front of files to be kept
  for (size_t i = from; i < ends[n] && !cancel.load(std::memory_order_relaxed); ++i) {
    uint32_t crc = 0;
    if (!appendSmallMember(job, i, b.bytes, known[i - from], &crc)) {
      ok = false;
      break;
    }
    if (!known[i - from]) {
      // Only newly computed CRCs are moved to the front. fresh never passes i − from, so nothing
      // unread is overwritten. For known, unknown, unknown, two entries go to keepCrcs.
      files[fresh] = files[i - from];
      files[fresh++].crc = crc;
    }
    b.owed.emplace_back(job.rowOf[i], job.z.members[i].size);
    b.crcs.emplace_back(i, crc);
    b.end = i + 1;
  }
  keepCrcs(std::span(files).first(fresh));
  return ok;
}

bool appendSmallMember(const zipJob& job, size_t i, outBuffer& out, std::optional<uint32_t> known, uint32_t* crc) {
  const zipMember& m = job.z.members[i];
  auto head = static_cast<size_t>(localHeaderSize(m));
  auto size = static_cast<size_t>(m.size);
  openMember f;
  if (!openExact(job.paths[i], m, &f)) return false;
  // The bytes are read past the header's room, then the header, which needs the CRC, is copied in
  // front of them. The caller must leave room for both.
  char* data = out.bytes.get() + out.size + head;
  if (!readAllAt(f.fd, 0, data, size)) return false;
  *crc = known ? *known : zipCrc(0, data, size);
  std::string h = localHeader(m, *crc);
  std::memcpy(out.bytes.get() + out.size, h.data(), head);
  out.size += head + size;
  return true;
}

}  // namespace kivo
