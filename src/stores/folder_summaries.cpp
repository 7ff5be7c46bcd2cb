#include "stores/folder_summaries.h"

#include "base/resets.h"
#include "platform/files.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace kivo {

namespace {

constexpr auto kFreshFor = std::chrono::seconds(5);

std::mutex cacheMu;
std::map<std::string, std::shared_ptr<const dirSum>> cache;  // guarded by cacheMu

std::chrono::system_clock::time_point mtimeOf(const fileInfo& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(info.mtimeNs)));
}

// Adds the regular files below the folder rel of root. Unreadable entries are left out; links are
// never followed, not even one put in place of a folder while the walk runs (each folder is opened
// below the root with the way checked). Each directory is closed before its children are walked,
// so a deep tree costs no more than one open directory at a time.
void walkDir(const std::string& root, const std::string& rel, dirSum& sum) {
  std::vector<dirEntry> entries;
  if (!readDirBelow(root, rel, true, &entries)) return;  // hidden names and everything below them stay out
  std::sort(entries.begin(), entries.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  for (auto const& e : entries) {
    if (!e.known) continue;
    std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.info.kind == fileKind::dir) {
      walkDir(root, childRel, sum);
    } else if (e.info.kind == fileKind::file) {
      sum.files.push_back({childRel, e.info.size});
      sum.size += e.info.size;
      sum.count += 1;
      sum.mtime = std::max(sum.mtime, mtimeOf(e.info));
    }
  }
}

}  // namespace

std::shared_ptr<const dirSum> summarize(const std::string& path) {
  auto now = monoNow();
  {
    std::lock_guard lock(cacheMu);
    auto it = cache.find(path);
    if (it != cache.end() && now - it->second->at < kFreshFor) return it->second;
  }
  auto sum = std::make_shared<dirSum>();
  sum->at = now;
  walkDir(path, "", *sum);  // a root that is a link is not followed either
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
  folderSends f = sendsUnder(name);
  if (total >= 1 && f.bytes >= total) return {"sent", 100, total};
  if (f.active && total >= 1) {
    return {"sending", static_cast<int>(std::min<int64_t>(f.bytes * 100 / total, 99)), f.bytes};
  }
  return {};
}

namespace {
const bool registered = onReset(invalidateDirCache);
}

}  // namespace kivo
