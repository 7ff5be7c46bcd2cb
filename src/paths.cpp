/*
 * Maps client-given folder and download paths onto entries on disk, under a shared item or the
 * data folder. safeDir cleans a relative folder path piece by piece. resolvePath and folderRoot
 * take the first piece as a root name, resolved by rootOf, and accept only what statPath reports
 * as existing.
 */
#include "paths.h"

#include "utf8.h"

#include "core.h"
#include "files.h"
#include "names.h"
#include "shared.h"

#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Empty pieces are kept: "a//b/" gives "a", "", "b" and "", and an empty string gives a single
// empty piece.
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t slash = s.find('/');
    parts.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    s.remove_prefix(slash + 1);
  }
}

// A shared item of that display name wins over a data-folder entry of the same name.
std::string rootOf(std::string_view name) {
  std::string path;
  if (sharedLookup(std::string(name), &path)) return path;
  return dataPath(name);
}

}  // namespace

// Backslashes count as separators, and blank, "." and ".." pieces are dropped. So " a\..\b/ "
// becomes safeName("a") + "/" + safeName("b").
std::string safeDir(std::string_view dir) {
  std::string s(dir);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string out;
  for (std::string_view piece : splitSlash(s)) {
    std::string p(trimSpace(piece));
    if (p.empty() || p == "." || p == "..") continue;
    if (!out.empty()) out += '/';
    out += safeName(p);
  }
  return out;
}

bool resolvePath(std::string_view downloadPath, std::string* full) {
  std::string p(downloadPath);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  // A NUL would cut the path short at the system call and name another file.
  if (p.empty() || p.find('\0') != std::string::npos) return false;
  std::vector<std::string_view> parts = splitSlash(p);
  for (std::string_view part : parts) {
    // Refusing empty pieces and any piece that starts with a dot rules out "..", hidden names and
    // a trailing slash.
    if (part.empty() || part.front() == '.') return false;
  }
  fs::path root = rootOf(parts[0]);
  fs::path f = root;
  for (size_t i = 1; i < parts.size(); ++i) f /= parts[i];
  f = f.lexically_normal();
  fs::path rel = f.lexically_relative(root.lexically_normal());
  // A single piece resolves to the root itself, whose relative path is ".", so a shared file can
  // be fetched by its display name. An empty relative path, or one starting with "..", means f has
  // left the root.
  if (rel.empty() || *rel.begin() == "..") return false;
  fileInfo info;
  if (statPath(f.string(), true, &info) != pathState::exists || info.kind != fileKind::file) return false;
  *full = f.string();
  return true;
}

// Unlike resolvePath, the name must be a single piece. A root that exists as a file also succeeds,
// with isDir set false.
bool folderRoot(std::string_view name, std::string* path, bool* isDir) {
  if (name.empty() || name.front() == '.' || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return false;
  std::string p = rootOf(name);
  fileInfo info;
  if (statPath(p, true, &info) != pathState::exists) return false;
  *path = p;
  *isDir = info.kind == fileKind::dir;
  return true;
}
