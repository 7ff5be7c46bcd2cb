#include "platform/watch.h"

#include <sys/inotify.h>
#include <unistd.h>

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
