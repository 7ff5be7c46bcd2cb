/*
 * Linux side of self-update: the executable's path from /proc/self/exe, the download and previous
 * paths by suffix, the swap by renames and a watched start with "--after-update", the download's
 * file operations, and the ownership check through the directory's write access and dpkg-query.
 */
#include "api/update.h"

#include "platform/linux/spawn.h"
#include "platform/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kivo {

std::string exePath(std::string* err) {
  char buf[4096];
  // readlink does not add a terminating zero, so the string is built from n bytes.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    if (err) *err = std::string("can't find the running program: ") + strerror(errno);
    return "";
  }
  return std::string(buf, static_cast<size_t>(n));
}

// Example: "/opt/kivo/kivo" gives "/opt/kivo/kivo.update" and "/opt/kivo/kivo.old".
std::string updatePathFor(const std::string& exe) { return exe + ".update"; }
std::string oldPathFor(const std::string& exe) { return exe + ".old"; }

std::string exeDisplayName(const std::string& exe) {
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

namespace {

// Why the started program pid ended within kStartWatchMs; "" when it still runs (it is then left
// to be reaped).
std::string endedAtOnce(pid_t pid) {
  // Polls every 20 ms for up to kStartWatchMs; a wait error other than EINTR counts as still
  // running.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWatchMs);
  for (;;) {
    int st = 0;
    pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid) {
      if (WIFSIGNALED(st)) return std::string("it was stopped by signal ") + std::to_string(WTERMSIG(st));
      return "it ended at once with status " + std::to_string(WEXITSTATUS(st));
    }
    if (got < 0 && errno != EINTR) return "";
    if (std::chrono::steady_clock::now() >= until) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// Example: an executable with mode 0644 gives the download 0744, so the owner can always run it.
std::string swapAndRestart(const std::string& exe, const std::string& download) {
  struct stat st {};
  // the download must run as the program did
  if (stat(exe.c_str(), &st) != 0 || chmod(download.c_str(), (st.st_mode & 07777) | 0100) != 0)
    return strerror(errno);
  std::string old = oldPathFor(exe);
  // A leftover from an earlier update would make the next rename fail on some systems, so it is
  // removed first.
  unlink(old.c_str());
  if (rename(exe.c_str(), old.c_str()) != 0) return strerror(errno);
  if (rename(download.c_str(), exe.c_str()) != 0) {
    std::string why = strerror(errno);
    // When the download cannot take the executable's place, the old file is moved back and the
    // error returned.
    rename(old.c_str(), exe.c_str());
    return why;
  }
  int error = 0;
  pid_t pid = startProcess({exe, "--after-update"}, -1, -1, true, &error);
  std::string why = pid < 0 ? strerror(error) : endedAtOnce(pid);
  if (!why.empty()) {
    // the new file goes where the download was, so a failed put-back leaves both programs there
    bool putBack = rename(exe.c_str(), download.c_str()) == 0 && rename(old.c_str(), exe.c_str()) == 0;
    if (putBack) unlink(download.c_str());
    return restartFailed(why, putBack, exeDisplayName(exe));
  }
  // The child is waited for on its own thread so it does not linger as a zombie while this process
  // still runs.
  std::thread([pid] {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // _exit ends the process without running destructors or atexit handlers.
    _exit(0);
  }).detach();
  return "";
}

void cleanupOldExe() {
  std::string exe = exePath(nullptr);
  if (!exe.empty()) unlink(oldPathFor(exe).c_str());
}

osFile createDownload(const std::string& path) {
  // O_TRUNC empties a download left by an earlier attempt, and O_CLOEXEC keeps the file out of
  // started programs.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd < 0 ? kNoFile : fd;
}

bool writeDownload(osFile f, std::string_view bytes) {
  size_t done = 0;
  // Short writes continue from where they stopped and EINTR retries; a write of 0 bytes counts as
  // failure.
  while (done < bytes.size()) {
    ssize_t w = ::write(static_cast<int>(f), bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool closeDownload(osFile f) { return close(static_cast<int>(f)) == 0; }

void removeDownload(const std::string& path) { unlink(path.c_str()); }

bool packageOwns(const std::string& exe) {
  size_t slash = exe.rfind('/');
  // Examples: "kivo" gives ".", "/kivo" gives "/", "/opt/kivo/kivo" gives "/opt/kivo".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : exe.substr(0, slash);
  if (access(dir.c_str(), W_OK) != 0) return true;
  // root may write anywhere: what dpkg installed is still dpkg's to replace
  std::string out;
  // A failing dpkg-query, such as a file no package claims, means not owned.
  if (runCapture({"dpkg-query", "-S", exe}, &out) != 0) return false;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    std::string_view line(out.data() + at, (end == std::string::npos ? out.size() : end) - at);
    // Only a line ending in ": " and the exact path counts, so a package naming a longer path does
    // not match.
    if (line.ends_with(": " + exe)) return true;
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return false;
}

}  // namespace kivo
