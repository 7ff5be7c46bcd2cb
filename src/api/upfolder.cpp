#include "api/upfolder.h"

#include "base/globals.h"
#include "platform/files.h"
#include "platform/fspath.h"

#include <filesystem>

namespace kivo {

namespace fs = std::filesystem;

namespace {

// The data folder's real path as *root and the folder's path below it as *rel ("" for the data
// folder itself), links resolved. The data folder is taken as the user chose it, even when it is a
// link itself.
folderResult locate(const std::string& dir, std::string* root, std::string* rel) {
  std::error_code ec;
  fs::path data = fs::canonical(fsPath(filesDir()), ec);
  if (ec) return folderResult::failed;
  *root = fsText(data);
  rel->clear();
  if (dir.empty()) return folderResult::ok;
  fs::path real = fs::weakly_canonical(data / fsPath(dir), ec);
  if (ec) return folderResult::failed;
  fs::path below = real.lexically_relative(data);
  if (below.empty() || *below.begin() == "..") return folderResult::outside;
  if (below == ".") return folderResult::ok;
  *rel = fsText(below);
  // The resolution keeps a link that points nowhere as a name of its own; creating the folder
  // through it would create the link's target, wherever that is.
  std::string path = *root;
  for (auto const& part : below) {
    path += '/';
    path += fsText(part);
    fileInfo info;
    pathState st = statPath(path, false, &info);
    if (st == pathState::absent) break;
    if (st == pathState::exists && info.kind == fileKind::link) return folderResult::outside;
  }
  return folderResult::ok;
}

}  // namespace

folderResult checkUploadFolder(const std::string& dir) {
  std::string root, rel;
  return locate(dir, &root, &rel);
}

folderResult makeUploadFolder(const std::string& dir, std::string* folder) {
  std::string root, rel;
  folderResult r = locate(dir, &root, &rel);
  if (r != folderResult::ok) return r;
  if (!rel.empty()) {
    // A link put in place since the check is not followed either.
    makeDirsResult made = makeDirsBelow(root, rel);
    if (made == makeDirsResult::link) return folderResult::outside;
    if (made == makeDirsResult::failed) return folderResult::failed;
  }
  *folder = root;
  if (!rel.empty()) *folder += '/' + rel;
  return folderResult::ok;
}

}  // namespace kivo
