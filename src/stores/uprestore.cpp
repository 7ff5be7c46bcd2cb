// Start-up's pass over the partial files an earlier run left, and the journal that vouches for them.
#include "base/globals.h"
#include "base/jsonfile.h"
#include "base/log.h"
#include "platform/files.h"
#include "stores/budget.h"
#include "stores/uploads.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace kivo {

namespace {

std::atomic<bool> gSync{false};

bool isPartName(std::string_view n) { return n.size() >= 5 && n.front() == '.' && n.substr(n.size() - 5) == ".part"; }

std::vector<journalEntry> tableState() {
  std::vector<journalEntry> out;
  bool sync = gSync;
  for (auto const& [id, u] : journaledUploads()) out.push_back(u->journalState(id, sync));
  return out;
}

// The last activity the journal names, on the clock of the idle rules: as long ago as it was.
monoClock::time_point lastOnMono(long long lastUnix) {
  long long ago = wallSeconds() - lastUnix;
  // a wall clock set back since leaves no time passed; one far off is bounded, not overflowed
  constexpr long long kLongAgo = 10LL * 365 * 24 * 3600;
  ago = std::clamp(ago, 0LL, kLongAgo);
  return monoNow() - std::chrono::seconds(ago);
}

// Makes e an upload again on its partial file of length bytes; false (with a log line) when the
// budget, the file or the uploads table refuse it.
bool restoreOne(const journalEntry& e, int64_t length) {
  std::string part = partPath(e.id);
  osFile f = kNoFile;
  if (length == e.size) {
    if (claimHeld(e.id, e.client, e.size) != claimResult::granted) {
      logLine("upload %s of %s dropped: not enough space on the laptop", e.id.c_str(), e.name.c_str());
      return false;
    }
    // A killed process's handles are closed with it, on Windows too. What may hold the file there
    // is a scanner (Defender, the indexer) that opened it without sharing writes: the open fails
    // with a sharing violation, and the upload is dropped rather than waited for, as a start
    // must not stall; its file goes at the next start if it cannot be deleted now.
    f = openForUpdate(part);
    if (f == kNoFile) {
      releaseSpace(e.id);
      logLine("upload %s of %s dropped: its partial file cannot be opened", e.id.c_str(), e.name.c_str());
      return false;
    }
  }
  auto u = std::make_shared<upload>(f, e.name, e.dir, e.size, e.client, e.phone, true);
  u->restore(e, lastOnMono(e.last), length);
  if (!addUpload(e.id, u)) {
    u->closeNow();
    releaseSpace(e.id);
    logLine("upload %s of %s dropped: too many unfinished uploads", e.id.c_str(), e.name.c_str());
    return false;
  }
  return true;
}

}  // namespace

void setJournalSync(bool on) { gSync = on; }
bool journalSyncs() { return gSync; }

void cleanupParts() {
  std::string files = filesDir();
  std::vector<dirEntry> entries;
  std::vector<partFile> parts;
  readDir(files, false, true, &entries);
  for (auto const& e : entries) {
    if (!isPartName(e.name)) continue;
    // ".<id>.part"
    std::string id = e.name.size() > 6 ? e.name.substr(1, e.name.size() - 6) : "";
    // only a plain file named as an upload can hold one; anything else of the name goes as before
    if (!isUploadId(id) || !e.known || e.info.kind != fileKind::file) {
      removeFile(files + "/" + e.name);
      continue;
    }
    parts.push_back(partFile{id, e.info.size});
  }

  std::vector<std::string> complaints;
  std::vector<journalEntry> journal;
  std::string text;
  if (readFile(dataPath(kJournalFile), &text)) journal = parseJournal(text, &complaints);
  restorePlan plan = planRestore(journal, parts);
  for (auto const& c : complaints) logLine("%s", c.c_str());
  for (auto const& d : plan.dropped) logLine("%s", d.c_str());

  for (auto const& id : plan.deleteParts) removeFile(files + "/." + id + ".part");
  int restored = 0;
  for (size_t i = 0; i < plan.keep.size(); ++i) {
    if (restoreOne(plan.keep[i], plan.lengths[i])) {
      ++restored;
    } else {
      removeFile(partPath(plan.keep[i].id));
    }
  }
  // Partial files of a receive folder chosen since are no upload's: partPath names the current one.
  if (files != gDataDir) {
    entries.clear();
    readDir(gDataDir, false, true, &entries);
    for (auto const& e : entries)
      if (isPartName(e.name)) removeFile(gDataDir + "/" + e.name);
  }
  if (restored > 0) logLine("%d unfinished upload%s kept from the last run", restored, restored == 1 ? "" : "s");

  setJournalSource(tableState);
  // the dropped entries leave the journal now, and a journal that was unreadable is replaced
  if (!journal.empty() || !complaints.empty()) writeJournalNow();
}

}  // namespace kivo
