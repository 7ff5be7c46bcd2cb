#include "platform/watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace kivo {

struct folderWatch {
  int fd = -1;
};

void folderWatchCloser::operator()(folderWatch* w) const {
  if (w->fd >= 0) close(w->fd);
  delete w;
}

folderWatchPtr watchFolder(const std::string& dir) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  if (inotify_add_watch(fd, dir.c_str(),
                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                            IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    close(fd);
    return nullptr;
  }
  folderWatchPtr w(new folderWatch);
  w->fd = fd;
  return w;
}

bool folderChanged(folderWatch& w) {
  bool changed = false;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(w.fd, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len == 0 || ev->name[0] != '.' || (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED))) changed = true;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return changed;
}

}  // namespace kivo

// ---- trees ----

namespace kivo {

namespace {

// One inotify instance serves every tree: the system allows each user only a few instances, while
// a folder watch within one is cheap. A folder in two trees (one shared folder inside another, or
// the same folder under two paths) has one watch, told to both.
std::mutex treeMu;
int gTreeFd = -1;                                  // guarded by treeMu
// Never destroyed: a store's kept summaries close their watches from static destructors, which may
// run after this file's own.
std::map<int, std::vector<treeWatch*>>& byWatch() {  // guarded by treeMu
  static auto* m = new std::map<int, std::vector<treeWatch*>>;
  return *m;
}

constexpr uint32_t kTreeEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                 IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

struct treeWatch {
  std::vector<int> wds;  // guarded by treeMu
  bool changed = false;  // guarded by treeMu
};

namespace {

// Hands every waiting event to the trees it concerns. Caller holds treeMu.
void drainLocked() {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(gTreeFd, buf, sizeof buf);
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        for (auto& [wd, trees] : byWatch())
          for (treeWatch* t : trees) t->changed = true;
        continue;
      }
      auto it = byWatch().find(ev->wd);
      if (it == byWatch().end()) continue;
      bool gone = ev->mask & IN_IGNORED;  // the folder went, and its watch with it
      if (gone || ev->len == 0 || visibleChange(ev->name)) {
        for (treeWatch* t : it->second) t->changed = true;
      }
      if (gone) byWatch().erase(it);
    }
  }
}

}  // namespace

void treeWatchCloser::operator()(treeWatch* w) const {
  {
    std::lock_guard lk(treeMu);
    for (int wd : w->wds) {
      auto it = byWatch().find(wd);
      if (it == byWatch().end()) continue;
      std::erase(it->second, w);
      if (it->second.empty()) {
        inotify_rm_watch(gTreeFd, wd);
        byWatch().erase(it);
      }
    }
  }
  delete w;
}

treeWatchPtr watchTree(const std::string&) {
  std::lock_guard lk(treeMu);
  if (gTreeFd < 0) gTreeFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (gTreeFd < 0) return nullptr;
  return treeWatchPtr(new treeWatch);
}

bool watchTreeFolder(treeWatch& w, const std::string& dir) {
  std::lock_guard lk(treeMu);
  // links are never followed below the root, so neither is the watch
  int wd = inotify_add_watch(gTreeFd, dir.c_str(), kTreeEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) return false;
  auto& trees = byWatch()[wd];
  if (std::find(trees.begin(), trees.end(), &w) == trees.end()) {
    trees.push_back(&w);
    w.wds.push_back(wd);
  }
  return true;
}

bool treeChanged(treeWatch& w) {
  std::lock_guard lk(treeMu);
  drainLocked();
  bool changed = w.changed;
  w.changed = false;
  return changed;
}

}  // namespace kivo
