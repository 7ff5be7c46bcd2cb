/*
 * Names the process listening on a TCP port. Listener socket inodes come from /proc/net/tcp and
 * /proc/net/tcp6. Every numeric /proc entry's descriptor links are then scanned for a matching
 * "socket:[inode]", and the owner's comm name goes to holderText. An empty string means nothing
 * listens, no owner is visible, or the owner is this process.
 */
#include "platform/portholder.h"

#include "platform/fspath.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kivo {

namespace {

// A file that cannot be opened yields an empty string.
std::string readText(const std::string& path) {
  std::ifstream f(fsPath(path));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The process with a descriptor on one of the sockets; 0 when none can be seen (another user's
// processes keep their descriptors to themselves).
uint64_t ownerOf(const std::vector<uint64_t>& inodes) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  uint64_t found = 0;
  while (dirent* e = readdir(proc)) {
    // Only all-digit names are process ids; entries such as "self" are skipped.
    if (!std::all_of(e->d_name, e->d_name + strlen(e->d_name), ::isdigit)) continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      char target[64];
      // At most 63 bytes are read, leaving room for the terminator written below.
      ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      uint64_t ino = 0;
      if (std::sscanf(target, "socket:[%lu]", &ino) == 1 &&
          std::find(inodes.begin(), inodes.end(), ino) != inodes.end()) {
        found = std::stoull(e->d_name);
        break;
      }
    }
    closedir(fds);
    if (found) break;
  }
  closedir(proc);
  return found;
}

}  // namespace

std::string portHolder(int port) {
  std::vector<uint64_t> inodes = listenerInodes(readText("/proc/net/tcp"), port);
  for (uint64_t i : listenerInodes(readText("/proc/net/tcp6"), port)) inodes.push_back(i);
  if (inodes.empty()) return "";
  uint64_t pid = ownerOf(inodes);
  if (pid == 0 || pid == static_cast<uint64_t>(getpid())) return "";
  // comm ends in a newline, which the loop below strips.
  std::string name = readText("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return holderText(name, pid);
}

}  // namespace kivo
