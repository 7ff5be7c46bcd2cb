// Reading ahead of a zip's sender, each on a thread of its own: the CRCs of large members, and
// runs of small members whole, so that reading a folder and sending it overlap.
#pragma once

#include "api/zip_stream.h"
#include "platform/files.h"
#include "stores/crcs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kivo {

// Members up to this size go out with their header in one write: a folder of small files would
// otherwise cost two sends and a reopen per file.
inline constexpr int64_t kSmallMember = 64 * 1024;
// The bytes gathered before one write.
inline constexpr size_t kPendingLimit = 1024 * 1024;

inline bool sameFile(const fileInfo& info, const zipMember& m) {
  return info.kind == fileKind::file && info.size == m.size && info.mtimeNs == m.mtimeNs;
}

struct openMember {
  osFile fd = kNoFile;
  ~openMember() {
    if (fd != kNoFile) closeFile(fd);
  }
};

// Opens the file at path only if it is still the member laid out (same size and time).
bool openExact(const std::string& path, const zipMember& m, openMember* f);

// A local header with the longest name a zip holds, its ZIP64 sizes and its time.
inline constexpr size_t kLongestHeader = 30 + 0xFFFF + 20 + 9;
// Below kPendingLimit between writes, so a small member with its header always fits.
inline constexpr size_t kBufferRoom = kPendingLimit + kSmallMember + kLongestHeader;

// The bytes waiting to be written: a member's bytes are read straight into it, so it is not
// cleared first as a string's resize would.
struct outBuffer {
  std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kBufferRoom);
  size_t size = 0;
  size_t room() const { return kBufferRoom - size; }
  std::string_view view() const { return {bytes.get(), size}; }
};

// Member i whole at the end of out (which has room for it), its header then its bytes, read once
// for both; its CRC in *crc: known when given, else computed from the bytes read (the caller keeps
// it). False when the file is no longer the member laid out.
bool appendSmallMember(const zipJob& job, size_t i, outBuffer& out, std::optional<uint32_t> known, uint32_t* crc);

// Reads the CRCs of the large members ahead of the sender, on a thread of its own, so that a
// member's CRC is mostly ready by the time its header goes out: the first download of a folder
// then costs about what its sending costs, not the reading and the sending one after the other.
// Small members are left out: they are read whole, once for their CRC and their bytes.
class crcAhead {
 public:
  crcAhead(const zipJob& job, size_t from) : job(job), next(from) {
    th = std::thread([this, from] { run(from); });
  }
  ~crcAhead() {
    cancel = true;
    th.join();
  }
  // Waits until member i had its turn (its CRC kept, unless it could not be read).
  void await(size_t i) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return next > i; });
  }

 private:
  void run(size_t from);
  const zipJob& job;
  std::atomic<bool> cancel{false};
  std::mutex mu;
  std::condition_variable cv;
  size_t next;  // guarded by mu: the members below it had their turn
  std::thread th;
};

// The readers a run of small members gets, from the processors the program may use: the sender
// and the other end's work (a loopback client, or the network's own) take about one each, and
// readers beyond the rest only take turns with them. Held to two processors, one reader sent
// faster than two; with four, two were best, and with six, three.
inline size_t zipReaders(unsigned processors) {
  return std::clamp<size_t>(processors > 2 ? processors - 2 : 1, 1, 3);
}

// The readers a run starts now: zipReaders(usableProcessors()), unless a test set a count with
// setZipReaders (0 gives the choice back), so that every count is tried on any machine.
size_t zipReadersNow();
void setZipReaders(size_t n);

// A run of whole small members, read ahead of the sender in batches by threads of their own:
// opening, checking and reading thousands of small files costs more than sending them, so one
// reader left the socket idle. The batches' bounds follow from the layout alone, so readers can
// take turns (batch n is read by reader n mod readers) and the sender still gets them in order.
// Each reader has two slots: it reads its next batch while its last one waits to be sent.
class smallAhead {
 public:
  struct batch {
    outBuffer bytes;                                 // headers and members, as they are sent
    std::vector<std::pair<uint32_t, int64_t>> owed;  // member bytes in it, by row
    std::vector<std::pair<size_t, uint32_t>> crcs;   // each member's index and CRC
    size_t end = 0;                                  // the first member not in it
    bool ok = true;                                  // false: a member could not be read as laid out
  };

  smallAhead(const zipJob& job, size_t from, size_t to);
  ~smallAhead();
  smallAhead(const smallAhead&) = delete;
  smallAhead& operator=(const smallAhead&) = delete;

  // The next batch in order, once read; nullptr after the run's last one.
  batch* next();
  // Gives back the batch next() gave, once sent.
  void sent();

 private:
  // Half the sender's own writes: smaller batches keep every reader busy sooner.
  static constexpr size_t kBatch = kPendingLimit / 2;
  static constexpr size_t kNone = ~size_t{0};

  void read(size_t reader);
  // Batch n into its slot; false when a member could not be read as laid out.
  bool fill(size_t n, batch& b, std::vector<crcFile>& files, std::vector<std::optional<uint32_t>>& known);

  const zipJob& job;
  const size_t first;
  size_t readerCount = 0;     // guarded by mu until set: the readers started, no more than the batches
  std::vector<size_t> ends;   // batch n holds the members from ends[n - 1] (first for n = 0) to ends[n]
  std::vector<batch> slots;   // batch n is read into slots[n % slots.size()]
  std::mutex mu;
  std::condition_variable cv;
  size_t given = 0;           // guarded by mu: the batches sent and given back
  std::vector<size_t> holds;  // guarded by mu: the batch read into each slot, or kNone
  bool cancelled = false;           // guarded by mu
  std::atomic<bool> cancel{false};  // the same, looked at between members
  std::vector<std::thread> readers;
};

}  // namespace kivo
