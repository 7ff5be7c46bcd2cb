#include "platform/files.h"

#include "platform/crypto.h"
#include "platform/fspath.h"
#include "platform/relpath.h"
#include "platform/visible.h"
#include "platform/wintext.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace kivo {

namespace {

HANDLE handleOf(osFile f) { return reinterpret_cast<HANDLE>(f); }
osFile fileOf(HANDLE h) { return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<osFile>(h); }

// Files are opened so that others may read, write, rename and delete them meanwhile, as on the
// other platforms: a download in progress must not block the save of an upload of the same name.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100-nanosecond ticks since 1601 to nanoseconds since 1970.
int64_t nanosOf(FILETIME ft) {
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  constexpr int64_t kEpoch = 116444736000000000LL;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 100;
  int64_t t = ticks - kEpoch;
  if (t > kMax) return std::numeric_limits<int64_t>::max();
  return t * 100;
}

// Only symbolic links and junctions lead elsewhere; other reparse points (a cloud drive's
// placeholders above all) are the files they stand for.
bool isLinkTag(DWORD attrs, DWORD tag) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

fileKind kindOf(DWORD attrs, DWORD tag) {
  if (isLinkTag(attrs, tag)) return fileKind::link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return fileKind::dir;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return fileKind::other;
  return fileKind::file;
}

bool infoOfHandle(HANDLE h, bool itself, fileInfo* info) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi)) return false;
  DWORD tag = 0;
  if (itself && (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO ti{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) tag = ti.ReparseTag;
  }
  if (info) {
    info->kind = GetFileType(h) == FILE_TYPE_DISK ? kindOf(bi.dwFileAttributes, tag) : fileKind::other;
    info->size = static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
    info->mtimeNs = nanosOf(bi.ftLastWriteTime);
  }
  return true;
}

// "Not found" also comes back for a name longer than a folder entry may be, and for a path that
// goes on below a file: nothing could ever be created there, which a caller looking for a free
// name must be told.
pathState absentOrImpossible(const std::string& path) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    if (wide(std::string_view(path).substr(start, i - start)).size() > 255) return pathState::impossible;
    start = i + 1;
  }
  // the nearest entry above that is there decides: a folder could hold the rest, a file never
  std::string up = path;
  for (size_t cut; (cut = up.find_last_of("/\\")) != std::string::npos && cut > 0;) {
    up.resize(cut);
    DWORD a = GetFileAttributesW(osPath(up).c_str());
    if (a != INVALID_FILE_ATTRIBUTES) return a & FILE_ATTRIBUTE_DIRECTORY ? pathState::absent : pathState::impossible;
  }
  return pathState::absent;
}

pathState stateOfError(DWORD e, const std::string& path) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return absentOrImpossible(path);
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_BAD_PATHNAME:
      return pathState::impossible;
    default:
      return pathState::unknown;
  }
}

HANDLE openExisting(const std::string& path, DWORD access, DWORD share, bool followLinks) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return CreateFileW(osPath(path).c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

OVERLAPPED at(int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffff);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return ov;
}

}  // namespace

pathState statPath(const std::string& path, bool followLinks, fileInfo* info) {
  HANDLE h = openExisting(path, FILE_READ_ATTRIBUTES, kShareAll, followLinks);
  if (h == INVALID_HANDLE_VALUE) return stateOfError(GetLastError(), path);
  bool ok = infoOfHandle(h, !followLinks, info);
  CloseHandle(h);
  return ok ? pathState::exists : pathState::unknown;
}

osFile openForReading(const std::string& path, fileInfo* info) {
  HANDLE h = openExisting(path, GENERIC_READ, kShareAll, true);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  if (!infoOfHandle(h, false, info)) {
    CloseHandle(h);
    return kNoFile;
  }
  return fileOf(h);
}

// The program's own files (".settings.json", the temporaries that become them, the partial
// uploads) are hidden in Explorer as dot-files are on Linux; a rename keeps the attribute.
static DWORD creationAttributes(const std::string& path) {
  return hiddenOnCreation(path) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
}

osFile createFile(const std::string& path) {
  // OPEN_ALWAYS and an emptying afterwards: CREATE_ALWAYS refuses an existing hidden file
  HANDLE h = CreateFileW(osPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         creationAttributes(path), nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  FILE_END_OF_FILE_INFO eof{};
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) {
    CloseHandle(h);
    return kNoFile;
  }
  return fileOf(h);
}

osFile openForUpdate(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? kNoFile : fileOf(h);
}

osFile createTemporary(std::string* path) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  if (path->size() < 6 || path->compare(path->size() - 6, 6, "XXXXXX") != 0) return kNoFile;
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char r[6];
    try {
      randomBytes(r, sizeof r);
    } catch (const std::exception&) {
      return kNoFile;
    }
    for (size_t i = 0; i < 6; ++i) (*path)[path->size() - 6 + i] = letters[r[i] % 36];
    HANDLE h = CreateFileW(osPath(*path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                           creationAttributes(*path), nullptr);
    if (h != INVALID_HANDLE_VALUE) return fileOf(h);
    DWORD e = GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return kNoFile;
  }
  return kNoFile;
}

bool closeFile(osFile f) { return f != kNoFile && CloseHandle(handleOf(f)); }

int64_t readAt(osFile f, int64_t offset, void* buf, size_t n) {
  OVERLAPPED ov = at(offset);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (ReadFile(handleOf(f), buf, want, &got, &ov)) return got;
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

bool writeAt(osFile f, int64_t offset, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    OVERLAPPED ov = at(offset);
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!WriteFile(handleOf(f), p, want, &put, &ov) || put == 0) return false;
    p += put;
    n -= put;
    offset += put;
  }
  return true;
}

bool reserveSpace(osFile f, int64_t size) {
  if (size <= 0) return true;
  HANDLE h = handleOf(f);
  LARGE_INTEGER now{};
  if (!GetFileSizeEx(h, &now)) return false;
  if (now.QuadPart >= size) return true;
  // The allocation asks the file system for the blocks without writing them; where it is not
  // supported (Wine, some network drives) setting the end does the same on NTFS, which allocates
  // up to the end of a file that is not sparse and fails when the disk cannot hold it.
  FILE_ALLOCATION_INFO alloc{};
  alloc.AllocationSize.QuadPart = size;
  SetFileInformationByHandle(h, FileAllocationInfo, &alloc, sizeof alloc);
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  return SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof);
}

// A smaller end of file frees the clusters past it on NTFS and FAT alike (the allocation follows
// the end when the file is not sparse); a larger one allocates and zero-fills, as reserveSpace.
bool setLength(osFile f, int64_t size) {
  if (size < 0) return false;
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  return SetFileInformationByHandle(handleOf(f), FileEndOfFileInfo, &eof, sizeof eof);
}

bool syncFile(osFile f) { return FlushFileBuffers(handleOf(f)); }

bool setFileMode(osFile f, int mode) {
  FILE_BASIC_INFO bi{};
  if (!GetFileInformationByHandleEx(handleOf(f), FileBasicInfo, &bi, sizeof bi)) return false;
  DWORD attrs = bi.FileAttributes;
  if (mode & 0200)
    attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else
    attrs |= FILE_ATTRIBUTE_READONLY;
  if (attrs == bi.FileAttributes) return true;
  FILE_BASIC_INFO set{};  // times of zero stay as they are
  set.FileAttributes = attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(handleOf(f), FileBasicInfo, &set, sizeof set);
}

bool removeFile(const std::string& path) { return DeleteFileW(osPath(path).c_str()); }

namespace {

// The rename of Windows 10 1607 and later that replaces a target others hold open, as the other
// platform does (the readers keep what they opened). False where it is missing: older systems,
// file systems other than NTFS, Wine.
bool posixReplace(const std::string& from, const std::string& to) {
  HANDLE h = CreateFileW(osPath(from).c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring target = wide(to);
  for (wchar_t& c : target)
    if (c == L'/') c = L'\\';
  // FILE_RENAME_INFO with the flags of FileRenameInfoEx in place of its boolean
  size_t size = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(size, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
  *reinterpret_cast<DWORD*>(info) = kReplaceIfExists | kPosixSemantics;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  bool ok = SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(size));
  CloseHandle(h);
  return ok;
}

// A move keeps the attributes: a partial upload (".id.part", created hidden) that becomes the
// user's file must lose the hidden one, or Explorer and the list would never show it.
void unhideUnlessOwn(const std::string& to) {
  if (hiddenOnCreation(to)) return;
  std::wstring p = osPath(to);
  DWORD a = GetFileAttributesW(p.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_HIDDEN)) SetFileAttributesW(p.c_str(), a & ~FILE_ATTRIBUTE_HIDDEN);
}

}  // namespace

bool replaceFile(const std::string& from, const std::string& to) {
  // the classic move fails while the target is open elsewhere, and then changes nothing
  bool moved = posixReplace(from, to) || MoveFileExW(osPath(from).c_str(), osPath(to).c_str(), MOVEFILE_REPLACE_EXISTING);
  if (moved && hiddenOnCreation(from)) unhideUnlessOwn(to);
  return moved;
}

moveResult moveNoReplace(const std::string& from, const std::string& to) {
  if (MoveFileExW(osPath(from).c_str(), osPath(to).c_str(), 0)) {
    if (hiddenOnCreation(from)) unhideUnlessOwn(to);
    return moveResult::moved;
  }
  DWORD e = GetLastError();
  return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? moveResult::taken : moveResult::failed;
}

void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') CreateDirectoryW(osPath(path.substr(0, i)).c_str(), nullptr);
  }
}

bool readDir(const std::string& path, bool visibleOnly, bool followLink, std::vector<dirEntry>* out) {
  out->clear();
  // the folder itself, held open while it is read: it must be a folder (and no link when asked)
  HANDLE dir = openExisting(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, followLink);
  if (dir == INVALID_HANDLE_VALUE) return false;
  fileInfo self;
  bool isDir = infoOfHandle(dir, !followLink, &self) && self.kind == fileKind::dir;
  CloseHandle(dir);
  if (!isDir) return false;
  WIN32_FIND_DATAW fd{};
  std::wstring pattern = osPath(path);
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    std::string name = narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    bool systemHidden = fd.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (visibleOnly && !shownToUsers(name, systemHidden)) continue;
    dirEntry de;
    de.name = std::move(name);
    de.known = true;
    de.info.kind = kindOf(fd.dwFileAttributes, fd.dwReserved0);
    de.info.size = static_cast<int64_t>((static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
    de.info.mtimeNs = nanosOf(fd.ftLastWriteTime);
    out->push_back(std::move(de));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return true;
}

// --- Free space on a disk ---

bool diskSpace(const std::string& path, int64_t* freeBytes, int64_t* totalBytes) {
  ULARGE_INTEGER avail{}, total{};
  if (!GetDiskFreeSpaceExW(osPath(path).c_str(), &avail, &total, nullptr)) return false;
  *freeBytes = static_cast<int64_t>(avail.QuadPart);
  *totalBytes = static_cast<int64_t>(total.QuadPart);
  return true;
}

// --- Folders created without following links ---

makeDirsResult makeDirsBelow(const std::string& root, const std::string& rel) {
  // Each folder on the way is held open without the right to delete it until the end, so that
  // nothing can swap a link in for a folder that was checked.
  struct closer {
    void operator()(void* h) const { CloseHandle(h); }
  };
  std::vector<std::unique_ptr<void, closer>> held;
  std::vector<std::string> parts;
  if (!relativeParts(rel, "\\", &parts)) return makeDirsResult::failed;
  std::string cur = root;
  for (const std::string& part : parts) {
    if (!cur.empty() && cur.back() != '/' && cur.back() != '\\') cur += '/';
    cur += part;
    if (!CreateDirectoryW(osPath(cur).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return makeDirsResult::failed;
    HANDLE h = openExisting(cur, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, false);
    if (h == INVALID_HANDLE_VALUE) return makeDirsResult::failed;
    held.emplace_back(h);
    fileInfo info;
    if (!infoOfHandle(h, true, &info)) return makeDirsResult::failed;
    if (info.kind == fileKind::link) return makeDirsResult::link;
    if (info.kind != fileKind::dir) return makeDirsResult::failed;
  }
  return makeDirsResult::made;
}

// ---- files opened below a folder ----

// Windows has no open relative to a folder handle in its documented API, so the way is held
// instead: each folder on it is opened in turn by its full name, without following a reparse
// point (FILE_FLAG_OPEN_REPARSE_POINT), judged on the handle (judgePart), and kept open without
// FILE_SHARE_DELETE until the file is open. On a real Windows a folder held so cannot be renamed,
// deleted or replaced by a junction or link (a rename needs DELETE access, which the share mode
// denies: ERROR_SHARING_VIOLATION), so the file reached is the file below the folders judged. A
// first part that is itself a link or junction, where the caller allows one, is opened where it
// leads and its final path (GetFinalPathNameByHandleW) must lie inside the root's. Wine keeps the
// share modes only among its own processes, so there a Linux process can still swap a folder;
// the decisions themselves are the portable judgePart and pathWithin, tested on both systems.
osFile openBelow(const std::string& root, const std::string& rel, bool firstLinkInside, fileInfo* info) {
  struct closer {
    void operator()(void* h) const { CloseHandle(h); }
  };
  std::vector<std::unique_ptr<void, closer>> held;
  std::vector<std::string> parts;
  if (!relativeParts(rel, "\\", &parts) || parts.empty()) return kNoFile;
  std::string rootFinal;
  if (firstLinkInside && !canonicalPath(root, &rootFinal)) return kNoFile;
  std::string cur = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    if (!cur.empty() && cur.back() != '/' && cur.back() != '\\') cur += '/';
    cur += parts[i];
    DWORD access = last ? GENERIC_READ : FILE_READ_ATTRIBUTES;
    DWORD share = last ? kShareAll : FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE h = openExisting(cur, access, share, false);
    if (h == INVALID_HANDLE_VALUE) return kNoFile;
    held.emplace_back(h);
    BY_HANDLE_FILE_INFORMATION bi{};
    if (!GetFileInformationByHandle(h, &bi)) return kNoFile;
    bool reparse = (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    bool dir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    partVerdict v = judgePart(reparse, i == 0, firstLinkInside, last, dir);
    if (v == partVerdict::refuse) return kNoFile;
    if (v == partVerdict::checkTarget) {
      // opened again where it leads, and kept so while the rest is opened below its target
      HANDLE t = openExisting(cur, access, share, true);
      if (t == INVALID_HANDLE_VALUE) return kNoFile;
      held.emplace_back(t);
      std::string target;
      if (!canonicalPath(cur, &target) || !pathWithin(target, rootFinal, '/', true)) return kNoFile;
      fileInfo ti;
      if (!infoOfHandle(t, false, &ti) || (last ? ti.kind != fileKind::file : ti.kind != fileKind::dir)) return kNoFile;
      cur = target;
    }
  }
  // the last handle is the file: handed over, the folders' handles closed
  HANDLE file = held.back().release();
  if (!infoOfHandle(file, false, info)) {
    CloseHandle(file);
    return kNoFile;
  }
  return fileOf(file);
}

// The folders on the way are held as openBelow holds them (no reparse point entered, no right to
// delete them while the folder is read), so the folder listed is the one below those judged.
bool readDirBelow(const std::string& root, const std::string& rel, bool visibleOnly, std::vector<dirEntry>* out) {
  out->clear();
  if (rel.empty()) return readDir(root, visibleOnly, false, out);
  struct closer {
    void operator()(void* h) const { CloseHandle(h); }
  };
  std::vector<std::unique_ptr<void, closer>> held;
  std::vector<std::string> parts;
  if (!relativeParts(rel, "\\", &parts) || parts.empty()) return false;
  std::string cur = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!cur.empty() && cur.back() != '/' && cur.back() != '\\') cur += '/';
    cur += parts[i];
    HANDLE h = openExisting(cur, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, false);
    if (h == INVALID_HANDLE_VALUE) return false;
    held.emplace_back(h);
    BY_HANDLE_FILE_INFORMATION bi{};
    if (!GetFileInformationByHandle(h, &bi)) return false;
    bool reparse = (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    bool dir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // every part is a folder to go through: none is "the last", the file
    if (judgePart(reparse, i == 0, false, false, dir) != partVerdict::enter) return false;
  }
  return readDir(cur, visibleOnly, false, out);
}

// ---- where a path leads ----

bool canonicalPath(const std::string& path, std::string* out) {
  HANDLE h = openExisting(path, FILE_READ_ATTRIBUTES, kShareAll, true);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring buf(512, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return false;
  buf.resize(n);
  // the name comes in its long form, \\?\C:\... or \\?\UNC\server\...
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0)
    buf = L"\\\\" + buf.substr(8);
  else if (buf.rfind(L"\\\\?\\", 0) == 0)
    buf = buf.substr(4);
  *out = slashed(narrow(buf));
  return true;
}

}  // namespace kivo
