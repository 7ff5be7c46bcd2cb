#include "api/paths.h"

#include "platform/utf8.h"

#include "base/globals.h"
#include "platform/files.h"
#include "platform/fspath.h"
#include "base/names.h"
#include "stores/shared.h"

#include <filesystem>
#include <vector>

namespace kivo {

namespace fs = std::filesystem;

namespace {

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
std::string rootOf(std::string_view name, bool* shared = nullptr) {
  std::string path;
  bool found = sharedLookup(std::string(name), &path);
  if (shared) *shared = found;
  return found ? path : filesPath(name);
}

bool within(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  return path.starts_with(folder) && (folder.ends_with('/') || path[folder.size()] == '/');
}

// Where a root leads once its links are followed. A shared item was chosen by the user, link and
// all, and leads wherever it points; a data-folder entry must stay inside the data folder, or a
// link put there would hand the phones whatever it points at.
bool rootTarget(const std::string& root, bool shared, std::string* target) {
  if (!canonicalPath(root, target)) return false;
  if (shared) return true;
  std::string data;
  return canonicalPath(filesDir(), &data) && within(*target, data);
}

}  // namespace

std::string safeDir(std::string_view dir) {
  std::string s = slashed(std::string(dir));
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
  std::string p = slashed(std::string(downloadPath));
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  // A NUL would cut the path short at the system call and name another file.
  if (p.empty() || p.find('\0') != std::string::npos) return false;
  std::vector<std::string_view> parts = splitSlash(p);
  for (std::string_view part : parts) {
    if (part.empty() || part.front() == '.') return false;
  }
  bool shared = false;
  fs::path root = fsPath(rootOf(parts[0], &shared));
  fs::path f = root;
  for (size_t i = 1; i < parts.size(); ++i) f /= fsPath(parts[i]);
  f = f.lexically_normal();
  fs::path rel = f.lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return false;
  std::string target;
  if (!rootTarget(fsText(root), shared, &target)) return false;
  // Below the root no link is followed, as the folder's manifest lists none: a phone can fetch
  // exactly the files the manifest shows, and a link inside a shared folder leads nowhere.
  if (parts.size() > 1) {
    std::string member = target, reached;
    for (size_t i = 1; i < parts.size(); ++i) (member += '/') += parts[i];
    if (!canonicalPath(fsText(f), &reached) || reached != member) return false;
  }
  fileInfo info;
  if (statPath(fsText(f), true, &info) != pathState::exists || info.kind != fileKind::file) return false;
  *full = fsText(f);
  return true;
}

osFile openDownload(std::string_view downloadPath, std::string* diskName, fileInfo* info) {
  std::string p = slashed(std::string(downloadPath));
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p.empty() || p.find('\0') != std::string::npos) return kNoFile;
  std::vector<std::string_view> parts = splitSlash(p);
  for (std::string_view part : parts) {
    if (part.empty() || part.front() == '.') return kNoFile;
  }
  std::string shared;
  osFile f = kNoFile;
  if (sharedLookup(std::string(parts[0]), &shared)) {
    if (parts.size() == 1) {
      // the user chose this file, link and all
      f = openForReading(shared, info);
      *diskName = fsText(fsPath(shared).filename());
    } else {
      f = openBelow(shared, p.substr(parts[0].size() + 1), false, info);
      *diskName = std::string(parts.back());
    }
  } else {
    // an entry of the receive folder may be a link that stays inside it; nothing below it may be
    f = openBelow(filesDir(), p, true, info);
    *diskName = std::string(parts.back());
  }
  if (f != kNoFile && info->kind != fileKind::file) {
    closeFile(f);
    return kNoFile;
  }
  return f;
}

bool reachableRoot(const std::string& path, bool shared, std::string* walkFrom) {
  std::string target;
  if (!rootTarget(path, shared, &target)) return false;
  fileInfo own;
  *walkFrom = statPath(path, false, &own) == pathState::exists && own.kind == fileKind::link ? target : path;
  return true;
}

bool folderRoot(std::string_view name, std::string* path, bool* isDir) {
  if (name.empty() || name.front() == '.' || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return false;
  bool shared = false;
  std::string p = rootOf(name, &shared);
  std::string target;
  fileInfo info;
  if (!rootTarget(p, shared, &target) || statPath(p, true, &info) != pathState::exists) return false;
  // The folder walk follows no link, not even at its root: a root that is a link is walked where
  // it leads.
  fileInfo own;
  *path = statPath(p, false, &own) == pathState::exists && own.kind == fileKind::link ? target : p;
  *isDir = info.kind == fileKind::dir;
  return true;
}

}  // namespace kivo
