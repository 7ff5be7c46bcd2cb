// The running uploads: each one's record (its partial file and what its chunks stored), the copy
// buffers their chunks share, the idle discard, and the partial files an earlier run left behind.
#pragma once

#include "base/clock.h"
#include "platform/osfile.h"
#include "stores/coverage.h"
#include "stores/upjournal.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kivo {

// Chunks go to the file in whole writes of this size (page-aligned for the page's chunks): fewer
// turns at the file's lock, which the page's six chunks at a time all queue on.
inline constexpr size_t kCopyBuffer = 1 << 20;

// One upload from its init until it is saved, aborted or dropped. What init fixes never changes;
// what the chunks add is kept behind the record's own lock.
struct upload {
  // Opens the record on the partial file f (kNoFile for an empty file, which needs no handle), which
  // it closes when the last user lets go; started now. client is the address that started it, ""
  // for the laptop; phone the name the laptop's view gives that phone. journaled: a chunked upload
  // the journal keeps across a restart (a file sent whole in one request is sent whole again).
  upload(osFile f, std::string name, std::string dir, int64_t size, std::string client = "", std::string phone = "",
         bool journaled = false);
  ~upload();
  upload(const upload&) = delete;
  upload& operator=(const upload&) = delete;

  const std::string name;    // safe file name
  const std::string dir;     // safe relative folder, "" for the data folder itself
  const int64_t size;
  const std::string client;  // the address that started it, "" for the laptop
  const std::string phone;   // the name of the phone that started it, "" when not known
  const bool journaled;
  const wallClock::time_point t0;
  const monoClock::time_point start;  // t0 on the clock of lastMove
  std::atomic<int64_t> got{0};        // bytes of the file covered so far
  // Set when the upload ends (done, abort, idle discard): chunks still copying stop at once.
  std::atomic<bool> ended{false};
  // Set while a done moves the file: no chunk may write into it then. A done that fails clears it.
  std::atomic<bool> saving{false};
  // Restored at start from the journal, and no byte has come since: the laptop's view waits for
  // its phone.
  std::atomic<bool> restored{false};
  // Restored: the bytes it had then, for the log line at its save (-1: not restored).
  std::atomic<int64_t> keptAtStart{-1};
  // Body bytes read for its chunks in this run, stored or not.
  std::atomic<int64_t> arrived{0};
  // One done at a time: a client that asks again while the first is saving hears the same answer.
  std::unique_lock<std::mutex> doneTurn() { return std::unique_lock(doneMu); }

  // A chunk of len bytes at off is in the file: its bytes count once however often they come. An
  // empty chunk stores nothing: recording its offset would tell a resuming client that a chunk
  // is there when none is.
  void stored(int64_t off, int64_t len);
  // Whether a chunk at off of len bytes keeps the record within its bounds (a client scattering
  // single bytes would otherwise grow it without end).
  bool roomFor(int64_t off, int64_t len);
  // Every byte of the file has arrived.
  bool whole();
  // The offsets of the chunks stored, ascending. Past a bound only their bytes are remembered, and
  // a resuming client sends such chunks again, which is harmless.
  std::vector<int64_t> haveOffsets();
  // The covered bytes as [start, end) spans, ascending.
  std::vector<std::pair<int64_t, int64_t>> spans();
  // The latest chunk, or the start.
  monoClock::time_point lastMove();
  // Whether the idle discard drops the upload at now (see discardIdleUploads).
  bool idleAt(monoClock::time_point now);

  // The file for a chunk's write, handed back with endWrite. A parked upload opens its file again
  // and claims its space anew: kNoFile with *full set when the budget or the disk has no room.
  osFile beginWrite(const std::string& id, bool* full);
  void endWrite();
  // After 10 minutes without a stored chunk and while no chunk is being written: closes the file,
  // gives the blocks past the last arrived byte back to the disk and the claim back to the budget.
  // The bytes that arrived stay. True when it parked the upload now.
  bool parkIfIdle(const std::string& id, monoClock::time_point now);
  bool parked();
  // Closes the file before it is moved or deleted (a no-op when parked).
  void closeNow();

  // Takes over what the journal vouches for: its spans and chunks, its last activity, and the
  // partial file's length (below size: the upload had been parked, and its file stays closed).
  void restore(const journalEntry& e, monoClock::time_point lastAt, int64_t length);
  // The upload as the journal keeps it. With sync, the partial file's data reach the disk first
  // when spans grew since the last entry, so that the journal is never ahead of the bytes even
  // after a power cut.
  journalEntry journalState(const std::string& id, bool sync);

 private:
  int64_t lastCovered();
  std::mutex doneMu;
  std::mutex mu;                    // taken inside the table's lock when both are held
  std::map<int64_t, int64_t> have;  // guarded by mu: chunk offsets, up to a bound
  coverage cov;                     // guarded by mu
  monoClock::time_point last;       // guarded by mu

  std::mutex fileMu;  // never held with mu
  osFile f;           // guarded by fileMu; kNoFile while parked
  int writers = 0;    // guarded by fileMu
  bool isParked = false;  // guarded by fileMu
  int64_t parkedLength = 0;  // guarded by fileMu: the file's length while parked
  int64_t syncedGot = 0;     // guarded by fileMu: the bytes covered at the last journal entry
};

using uploadPtr = std::shared_ptr<upload>;

// The partial file of the upload id in the data folder.
std::string partPath(const std::string& id);

// Registers the upload id unless its client has kMaxUploadsPerClient unfinished ones already, or
// the phones together kMaxUploads (the laptop has its own kMaxUploadsPerClient, so phones cannot
// shut it out). False when refused.
inline constexpr size_t kMaxUploadsPerClient = 32;
inline constexpr size_t kMaxUploads = 256;
bool addUpload(const std::string& id, uploadPtr u);
// The running upload id; null when there is none.
uploadPtr findUpload(const std::string& id);
// Takes the upload id off the table and ends it; null when there is none.
uploadPtr takeUpload(const std::string& id);

// The uploads the journal keeps, as they are now.
std::vector<std::pair<std::string, uploadPtr>> journaledUploads();

// An upload as the list shows it while it runs.
struct uploadRow {
  std::string path;  // "dir/name", or the name alone for the data folder itself
  int64_t size = 0;
  int64_t got = 0;             // bytes stored so far
  monoClock::time_point last;  // latest chunk, or the start
  bool restored = false;       // kept from before a restart, and nothing came since
  std::string phone;           // the phone that started it, "" when not known
};
// Every upload that has not ended, as it is now.
std::vector<uploadRow> uploadRows();

// A copy buffer of kCopyBuffer bytes for one chunk, a spare when there is one; handed back when the
// chunk is stored. A fresh buffer costs a page fault per page, dearer on a virtual machine than the
// copy itself, so a few are kept while an upload may still use them, and let go once none is left.
struct copyBuffer {
  std::unique_ptr<char[]> p;
  copyBuffer();
  ~copyBuffer();
  copyBuffer(const copyBuffer&) = delete;
  copyBuffer& operator=(const copyBuffer&) = delete;
};

// Deletes partial files an earlier run left in the data folder, except those the journal vouches
// for: their uploads are restored, within the space budget. Logs what it drops. Only the instance
// that holds the port may call it.
void cleanupParts();
// Whether the partial file's data are flushed to the disk before a journal entry names them, so
// that the journal is never ahead of the disk after a power cut either; off unless set at start.
void setJournalSync(bool on);
bool journalSyncs();
// One pass of the idle discard at now: drops uploads that stored nothing for more than 6 hours,
// and those that stored no byte in the 10 minutes since their init (an empty file included: it
// waits only for its done); parks those that stored nothing for 10 minutes.
void discardIdleUploads(monoClock::time_point now);
// Every minute, discardIdleUploads; never returns.
void cleanupUploads();

// An empty uploads table (a registered reset).
void resetUploads();

}  // namespace kivo
