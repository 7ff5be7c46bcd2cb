// Folders offered as a whole: the walk behind their list rows and manifests, kept for a few
// seconds, and their send state summed from their members' counters.
#pragma once

#include "base/clock.h"
#include "stores/sending.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo {

struct manifestEntry {
  std::string rel;  // path below the folder root, "/"-separated
  int64_t size = 0;
  int64_t mtimeNs = 0;  // as the walk found it
  bool operator==(const manifestEntry&) const = default;
};

// One walk of a folder; shared read-only by everyone who asks within its lifetime.
struct dirSum {
  int64_t size = 0;
  int count = 0;
  std::chrono::system_clock::time_point mtime{};  // newest listed file; zero when none
  std::vector<manifestEntry> files;               // ascending byte order of rel
  monoClock::time_point at{};                     // when the walk began
};

// A tree with more folders than this is not watched: its summary is made again every 5 s instead.
inline constexpr int kMaxWatchedFolders = 1000;

// The folder's regular files below path, without entries whose names begin with "." (nor
// anything below such a folder) and without following links. A summary is kept for as long as the
// tree's change watch hears nothing (a tree that keeps changing is walked again at most once a
// second); a tree that cannot be watched (too large, or the system refuses) is walked again when
// its summary is 5 s old. The log says which, once per path. current (when given) tells whether
// the summary stays right until summariesVersion moves.
std::shared_ptr<const dirSum> summarize(const std::string& path, bool* current = nullptr);
// Moves whenever a summary that was current may no longer be (its watch heard a change, or the
// cache was emptied), or a tree became watched; looks at the watches first. Never waits.
uint64_t summariesVersion();
// Forgets every summary, so that the next list shows what an upload just added (a registered
// reset).
void invalidateDirCache();
// The send state of a folder row, summed from its members' counters (each at most its size).
sendProgress folderSendState(const std::string& name, int64_t total);

}  // namespace kivo
