// The upload journal (".uploads.json" in the data folder): what each unfinished upload has stored,
// so that a restart of the laptop keeps the bytes a phone already sent. Only what a chunk's
// completed write put in the file is ever named, and the file is replaced whole (writeFileAtomic),
// so a crash leaves the old state or the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

using byteSpans = std::vector<std::pair<int64_t, int64_t>>;

// One unfinished upload as the journal keeps it.
struct journalEntry {
  std::string id;      // 16 lower-case hexadecimal digits
  std::string name;    // safe file name
  std::string dir;     // safe relative folder, "" for the receive folder itself
  int64_t size = 0;    // above 0: an empty file has nothing to keep
  std::string client;  // the address that started it, "" for the laptop
  std::string phone;   // that phone's name as the laptop's view shows it, "" when not known
  byteSpans spans;     // covered bytes, [start, end), ascending, disjoint
  byteSpans chunks;    // stored chunks as [offset, length], ascending by offset, each inside spans
  long long last = 0;  // Unix seconds of its latest stored chunk, or of its start
};

// 16 lower-case hexadecimal digits, as upload ids are.
bool isUploadId(std::string_view id);
// Whether [off, off + len) lies inside one of spans (ascending, disjoint).
bool spansHold(const byteSpans& spans, int64_t off, int64_t len);

inline constexpr const char* kJournalFile = ".uploads.json";
// Past these an upload is kept with fewer details: spans beyond the bound are left out (their
// bytes come again), chunks beyond it are not named (a resuming client sends them again).
inline constexpr size_t kJournalSpans = 4096;

std::string encodeJournal(const std::vector<journalEntry>& entries);
// The entries of a journal's text. A text that is not a journal gives none and one complaint; an
// entry that does not hold together is left out with a complaint of its own (for the log).
std::vector<journalEntry> parseJournal(std::string_view text, std::vector<std::string>* complaints);

// A leftover partial file of the receive folder at start.
struct partFile {
  std::string id;      // the name between "." and ".part"
  int64_t length = 0;  // -1 when it could not be read
};
// What start-up does with the journal's entries and the partial files it finds.
struct restorePlan {
  std::vector<journalEntry> keep;         // restored, each with its file's length in lengths
  std::vector<int64_t> lengths;
  std::vector<std::string> deleteParts;   // ids whose partial file goes
  std::vector<std::string> dropped;       // why an entry was left out, for the log
};
// Keeps an entry whose partial file is there with a length it can have had: the full size, or,
// for an upload that was parked to give space back, at least the end of its covered bytes. A file
// without such an entry is deleted; an entry without its file is dropped.
restorePlan planRestore(const std::vector<journalEntry>& entries, const std::vector<partFile>& files);

// The journal is written by a thread of its own from what snapshot gives (the uploads table as it
// is then), at most once a second while chunks arrive, and at once when an upload ends. snapshot
// runs outside the journal's lock.
void setJournalSource(std::function<std::vector<journalEntry>()> snapshot);
// An upload stored a chunk (soon: within a second), or ended, started or was restored (now).
void journalChanged(bool now);
// Writes the journal at once on the calling thread, waiting for a write in progress first.
void writeJournalNow();
// Journal writes made since start (for the benchmark and the tests).
long long journalWrites();

// No pending write, and no count (a registered reset).
void resetJournal();

}  // namespace kivo
