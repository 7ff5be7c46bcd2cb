#include "platform/files.h"

#include "platform/relpath.h"
#include "platform/visible.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace kivo {

namespace {

int fdOf(osFile f) { return static_cast<int>(f); }

int64_t nanosOf(const timespec& t) {
  // a time beyond what the count can hold (the year 2262) stays at the end of the range
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (t.tv_sec > kMax) return std::numeric_limits<int64_t>::max();
  if (t.tv_sec < -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

fileInfo infoOf(const struct stat& st) {
  fileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = fileKind::file;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = fileKind::dir;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = fileKind::link;
  }
  info.size = st.st_size;
  info.mtimeNs = nanosOf(st.st_mtim);
  return info;
}

// An opened file with what it is; a file that cannot say is closed again, as one never opened.
osFile withInfo(int fd, fileInfo* info) {
  if (fd < 0) return kNoFile;
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return kNoFile;
  }
  if (info) *info = infoOf(st);
  return fd;
}

}  // namespace

pathState statPath(const std::string& path, bool followLinks, fileInfo* info) {
  struct stat st{};
  int rc = followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  if (rc == 0) {
    if (info) *info = infoOf(st);
    return pathState::exists;
  }
  if (errno == ENOENT) return pathState::absent;
  if (errno == ENAMETOOLONG || errno == ENOTDIR) return pathState::impossible;
  return pathState::unknown;
}

osFile openForReading(const std::string& path, fileInfo* info) {
  return withInfo(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), info);
}

osFile createFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd < 0 ? kNoFile : fd;
}

osFile openForUpdate(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  return fd < 0 ? kNoFile : fd;
}

osFile createTemporary(std::string* path) {
  int fd = mkostemp(path->data(), O_CLOEXEC);
  return fd < 0 ? kNoFile : fd;
}

bool closeFile(osFile f) { return f != kNoFile && close(fdOf(f)) == 0; }

int64_t readAt(osFile f, int64_t offset, void* buf, size_t n) {
  for (;;) {
    ssize_t k = pread(fdOf(f), buf, n, offset);
    if (k < 0 && errno == EINTR) continue;
    return k;
  }
}

bool writeAt(osFile f, int64_t offset, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = pwrite(fdOf(f), p, n, offset);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
    offset += k;
  }
  return true;
}

bool reserveSpace(osFile f, int64_t size) {
  if (size <= 0) return true;
  int rc = posix_fallocate(fdOf(f), 0, size);
  // file systems without block reservation: at least the length is right
  if (rc == EOPNOTSUPP || rc == EINVAL) rc = ftruncate(fdOf(f), size) == 0 ? 0 : errno;
  return rc == 0;
}

bool setLength(osFile f, int64_t size) { return size >= 0 && ftruncate(fdOf(f), size) == 0; }

bool syncFile(osFile f) { return fsync(fdOf(f)) == 0; }

bool setFileMode(osFile f, int mode) { return fchmod(fdOf(f), static_cast<mode_t>(mode)) == 0; }

bool removeFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool replaceFile(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

moveResult moveNoReplace(const std::string& from, const std::string& to) {
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */) == 0)
    return moveResult::moved;
  if (errno != EINVAL && errno != ENOSYS) return errno == EEXIST ? moveResult::taken : moveResult::failed;
  // a file system without renameat2: link refuses an existing target just the same
  if (link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? moveResult::taken : moveResult::failed;
  unlink(from.c_str());
  return moveResult::moved;
}

void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

namespace {

// The entries of the open folder fd, which it takes over.
bool listFolder(int fd, bool visibleOnly, std::vector<dirEntry>* out) {
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (visibleOnly && !shownToUsers(n, false)) continue;
    dirEntry de;
    de.name = n;
    struct stat st{};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      de.known = true;
      de.info = infoOf(st);
    }
    out->push_back(std::move(de));
  }
  closedir(d);
  return true;
}

}  // namespace

bool readDir(const std::string& path, bool visibleOnly, bool followLink, std::vector<dirEntry>* out) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  return listFolder(fd, visibleOnly, out);
}

// --- Free space on a disk ---


bool diskSpace(const std::string& path, int64_t* freeBytes, int64_t* totalBytes) {
  struct statvfs st{};
  if (statvfs(path.c_str(), &st) != 0) return false;
  *freeBytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  *totalBytes = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
  return true;
}

// --- Folders created without following links ---

makeDirsResult makeDirsBelow(const std::string& root, const std::string& rel) {
  std::vector<std::string> parts;
  if (!relativeParts(rel, "", &parts)) return makeDirsResult::failed;
  int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return makeDirsResult::failed;
  makeDirsResult result = makeDirsResult::made;
  for (const std::string& part : parts) {
    bool madeHere = mkdirat(fd, part.c_str(), 0755) == 0;
    if (!madeHere && errno != EEXIST) {
      result = makeDirsResult::failed;
      break;
    }
    // Opened by its name again, not followed: whatever sits there now must be a real folder.
    int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      struct stat st{};
      bool isLink = fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      result = isLink ? makeDirsResult::link : makeDirsResult::failed;
      break;
    }
    close(fd);
    fd = next;
  }
  close(fd);
  return result;
}

// ---- files opened below a folder ----

namespace {

struct openHow2 {
  uint64_t flags, mode, resolve;
};
constexpr uint64_t kResolveNoSymlinks = 0x04, kResolveBeneath = 0x08;

// -1 with errno ENOSYS where the kernel has no openat2 (before 5.6) or a filter forbids it.
int openat2Call(int dirfd, const char* path, int flags, uint64_t resolve) {
#ifdef SYS_openat2
  openHow2 how{static_cast<uint64_t>(flags), 0, resolve};
  for (;;) {
    long fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0 && (errno == EPERM || errno == E2BIG)) errno = ENOSYS;  // seccomp filters answer EPERM
    return static_cast<int>(fd);
  }
#else
  (void)dirfd, (void)path, (void)flags, (void)resolve;
  errno = ENOSYS;
  return -1;
#endif
}

// Where an open descriptor leads, as the kernel sees it now.
bool fdPath(int fd, std::string* out) {
  char link[64], buf[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

// The first part below dirfd, a link followed only to a place inside it. Opened as the link leads,
// then where it was opened is checked on the open descriptor itself, which no later change of the
// path can move. (openat2's RESOLVE_BENEATH would refuse a link written as an absolute path even
// when it leads inside.)
int openFirst(int dirfd, const std::string& name, int flags) {
  int fd = openat(dirfd, name.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fd;
  std::string top, at;
  if (!fdPath(dirfd, &top) || !fdPath(fd, &at) || !pathWithin(at, top, '/', false)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The rest below dirfd, no link followed.
int openRest(int dirfd, const std::vector<std::string>& parts, size_t from, int flags) {
  std::string rest;
  for (size_t i = from; i < parts.size(); ++i) (rest += rest.empty() ? "" : "/") += parts[i];
  int fd = openat2Call(dirfd, rest.c_str(), flags | O_CLOEXEC, kResolveBeneath | kResolveNoSymlinks);
  if (fd >= 0 || errno != ENOSYS) return fd;
  // part by part, each opened by its name below the one before and refused when it is a link
  int at = dirfd;
  for (size_t i = from; i + 1 < parts.size(); ++i) {
    int next = openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (at != dirfd) close(at);
    if (next < 0) return -1;
    at = next;
  }
  fd = openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (at != dirfd) close(at);
  return fd;
}

}  // namespace

osFile openBelow(const std::string& root, const std::string& rel, bool firstLinkInside, fileInfo* info) {
  std::vector<std::string> parts;
  if (!relativeParts(rel, "", &parts) || parts.empty()) return kNoFile;
  int top = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return kNoFile;
  const int readFlags = O_RDONLY | O_NONBLOCK;
  int fd = -1;
  if (!firstLinkInside) {
    fd = openRest(top, parts, 0, readFlags);
  } else if (parts.size() == 1) {
    fd = openFirst(top, parts[0], readFlags);
  } else {
    int first = openFirst(top, parts[0], O_PATH | O_DIRECTORY);
    if (first >= 0) {
      fd = openRest(first, parts, 1, readFlags);
      close(first);
    }
  }
  close(top);
  return withInfo(fd, info);
}

bool readDirBelow(const std::string& root, const std::string& rel, bool visibleOnly, std::vector<dirEntry>* out) {
  out->clear();
  if (rel.empty()) return readDir(root, visibleOnly, false, out);
  std::vector<std::string> parts;
  if (!relativeParts(rel, "", &parts) || parts.empty()) return false;
  int top = open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return false;
  int fd = openRest(top, parts, 0, O_RDONLY | O_DIRECTORY);
  close(top);
  return fd >= 0 && listFolder(fd, visibleOnly, out);
}

// ---- where a path leads ----

bool canonicalPath(const std::string& path, std::string* out) {
  char* p = realpath(path.c_str(), nullptr);
  if (!p) return false;
  *out = p;
  free(p);
  return true;
}

}  // namespace kivo
