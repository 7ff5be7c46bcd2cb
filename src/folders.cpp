/*
 * Summarizes folders for the web page. A directory tree is walked into a sorted list of its
 * regular files, with total size, count and newest modification time. Each summary is cached per
 * path for five seconds behind cacheMu. The file also reports a folder's send progress from the
 * shared send statistics of entries under its name, and answers the folder listing request. Any
 * reset clears the cache through the registered invalidateDirCache.
 */
#include "folders.h"

#include "state.h"

#include "clock.h"

#include "reply.h"
#include "paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace {

// kFreshFor is how long a cached summary is reused. A send stat counts toward a folder's bytes
// only if touched within kCountsFor, and makes the folder "sending" only if touched within
// kActiveFor.
constexpr auto kFreshFor = std::chrono::seconds(5);
constexpr auto kCountsFor = std::chrono::seconds(1800);
constexpr auto kActiveFor = std::chrono::seconds(4);

std::mutex cacheMu;
std::map<std::string, std::shared_ptr<const dirSum>> cache;  // guarded by cacheMu

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Adds the regular files below dir (whose path below the root is rel). Unreadable entries are left
// out; links are never followed. Each directory is closed before its children are walked, so a
// deep tree costs no more than one open directory at a time.
void walkDir(const std::string& dir, const std::string& rel, dirSum& sum) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;  // ".", ".." and the hidden ones alike
    names.emplace_back(e->d_name);
  }
  closedir(d);
  // Sorting makes the walk order independent of readdir's order.
  std::sort(names.begin(), names.end());
  for (auto const& n : names) {
    std::string full = dir + "/" + n;
    std::string childRel = rel.empty() ? n : rel + "/" + n;
    struct stat st{};
    // lstat does not follow links, so a symlink is neither a directory nor a regular file here and
    // is skipped.
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkDir(full, childRel, sum);
    } else if (S_ISREG(st.st_mode)) {
      sum.files.push_back({childRel, st.st_size});
      sum.size += st.st_size;
      sum.count += 1;
      sum.mtime = std::max(sum.mtime, mtimeOf(st));
    }
  }
}

}  // namespace

std::shared_ptr<const dirSum> summarize(const std::string& path) {
  auto now = monoNow();
  {
    std::lock_guard lock(cacheMu);
    auto it = cache.find(path);
    // A summary younger than kFreshFor is shared as is; being const, it never changes under a
    // caller.
    if (it != cache.end() && now - it->second->at < kFreshFor) return it->second;
  }
  auto sum = std::make_shared<dirSum>();
  sum->at = now;
  // The walk runs outside the lock, so two callers that miss at once may both walk, and the later
  // store stays in the cache.
  walkDir(path, "", *sum);  // a root that is a link is not followed either
  // A full-path sort can differ from the per-directory order: names sort "a" before "a-b", but
  // paths sort "a-b" before "a/x" because '-' is below '/'.
  std::sort(sum->files.begin(), sum->files.end(),
            [](const manifestEntry& a, const manifestEntry& b) { return a.rel < b.rel; });
  std::lock_guard lock(cacheMu);
  cache[path] = sum;
  return sum;
}

void invalidateDirCache() {
  std::lock_guard lock(cacheMu);
  cache.clear();
}

sendProgress folderSendState(const std::string& name, int64_t total) {
  std::string prefix = name + "/";
  auto now = monoNow();
  int64_t sum = 0;
  bool active = false;
  {
    // The table lock is taken before each entry's own lock; any other code taking both must keep
    // this order.
    std::lock_guard lock(sendStatsLock());
    auto& table = sendStatsLocked();
    // Walks exactly the keys that begin with name plus "/": "photos/a.jpg" is included but
    // "photos2/b.jpg" is not.
    for (auto it = table.lower_bound(prefix); it != table.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
      sendStat& st = *it->second;
      std::lock_guard own(st.mu);
      // Each entry adds at most its own size, so overcounted bytes cannot push the sum past it.
      if (now - st.last < kCountsFor) sum += std::min(st.bytes, st.size);
      if (now - st.last < kActiveFor) active = true;
    }
  }
  // Reaching total reports "sent" even when nothing is active. Otherwise an active send is floored
  // and capped at 99: 950 of 1000 gives 95. Anything else gives the empty default.
  if (total >= 1 && sum >= total) return {"sent", 100, total};
  if (active && total >= 1) {
    return {"sending", static_cast<int>(std::min<int64_t>(sum * 100 / total, 99)), sum};
  }
  return {};
}

void handleFolder(request& r, response& w) {
  std::string path;
  bool isDir = false;
  if (!folderRoot(query(r, "name"), &path, &isDir) || !isDir) {
    httpError(w, 404, "404 page not found");
    return;
  }
  auto sum = summarize(path);
  // A folder with no visible regular files answers JSON null rather than an empty array.
  if (sum->files.empty()) {
    writeJSON(w, ojson(nullptr));
    return;
  }
  ojson list = ojson::array();
  for (auto const& f : sum->files) list.push_back(ojson{{"rel", f.rel}, {"size", f.size}});
  writeJSON(w, list);
}

namespace {
// The constant exists only so that registration runs during static initialization.
const bool registered = onReset(invalidateDirCache);
}
