// Files and folders as the operating system keeps them: the file side of the platform seam.
// Paths are UTF-8 with "/" separators; each platform twin translates them for its own calls.
#pragma once

#include "platform/osfile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo {

enum class fileKind { file, dir, link, other };

// What the program needs to know of an entry, the same on every platform.
struct fileInfo {
  fileKind kind = fileKind::other;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // last modification, nanoseconds since the Unix epoch
};

// The outcome of a status query. Callers that look for a free name must tell "nothing is there"
// from "nothing can be there" and from "something may be there, but the query failed".
enum class pathState {
  exists,      // the info was filled in
  absent,      // no entry of that name
  impossible,  // no entry can have that name: it is too long, or a parent is not a folder
  unknown,     // the query failed otherwise (permissions, I/O); an entry may be there
};

// The status of path; a link is followed unless followLinks is false. info may be null.
pathState statPath(const std::string& path, bool followLinks, fileInfo* info);

// Opens an existing file for reading at offsets, with the status of what was opened (so the answer
// is about that very file, whatever replaces the path later). The open never waits: a pipe or a
// device put where a file was cannot hang the caller. kNoFile when it cannot be opened.
osFile openForReading(const std::string& path, fileInfo* info);
// Creates path (or empties the file that is there) for reading and writing.
osFile createFile(const std::string& path);
// Opens an existing file for reading and writing, keeping its content; kNoFile when it cannot.
osFile openForUpdate(const std::string& path);
// Creates a new file for a path ending in "XXXXXX", which becomes a suffix that no entry in the
// folder has yet; *path is the name it got. kNoFile when none could be created.
osFile createTemporary(std::string* path);
// False when the system reports an error on closing (data that could not be written, above all).
bool closeFile(osFile f);

// Up to n bytes from offset; the count read, 0 at the end of the file, -1 on failure.
int64_t readAt(osFile f, int64_t offset, void* buf, size_t n);
// All n bytes at offset, or false (a failure, or the end of the file before them).
inline bool readAllAt(osFile f, int64_t offset, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  for (size_t got = 0; got < n;) {
    int64_t k = readAt(f, offset + static_cast<int64_t>(got), p + got, n - got);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}
// All n bytes at offset, or false.
bool writeAt(osFile f, int64_t offset, const void* data, size_t n);
// Makes the file size bytes long with its blocks allocated, so later writes cannot run out of
// space. False when the disk cannot hold it.
bool reserveSpace(osFile f, int64_t size);
// Cuts the file to size bytes (or extends it with zeros), the blocks past the end going back to the
// disk.
bool setLength(osFile f, int64_t size);
// Waits until the file's content is on the disk.
bool syncFile(osFile f);
// Permission bits in the POSIX octal form (0644, 0600); a platform without them keeps what it can
// express (the owner's write permission).
bool setFileMode(osFile f, int mode);

bool removeFile(const std::string& path);
// Moves from to to, replacing whatever file is at to.
bool replaceFile(const std::string& from, const std::string& to);
enum class moveResult { moved, taken, failed };
// Moves from to to only when nothing is at to; taken when something is.
moveResult moveNoReplace(const std::string& from, const std::string& to);
// Creates path and every missing folder above it; failures are left for the caller's next step to
// find.
void makeDirs(const std::string& path);

struct dirEntry {
  std::string name;
  bool known = false;  // the status below could be read
  fileInfo info;       // of the entry itself: a link is reported as a link
};
// The entries of the folder at path, without "." and "..", in the order the system gives them.
// visibleOnly leaves out every entry that is not the user's content (shownToUsers, visible.h);
// followLink false refuses a path that is itself a link. False when the folder cannot be read.
bool readDir(const std::string& path, bool visibleOnly, bool followLink, std::vector<dirEntry>* out);

// --- Free space on a disk ---

// The bytes that can still be written on the disk that holds path, and the disk's size. False when
// the system cannot tell.
bool diskSpace(const std::string& path, int64_t* freeBytes, int64_t* totalBytes);

// --- Folders created without following links ---

enum class makeDirsResult { made, link, failed };
// Creates the folders of rel ("a/b/c": no empty, "." or ".." part) below root, each with
// permission bits 0755, and follows no link on the way: link when a part is a link, failed when
// a part is not a folder or cannot be created. root itself is taken as it is.
makeDirsResult makeDirsBelow(const std::string& root, const std::string& rel);

// --- Files opened below a folder, links refused ---

// Opens for reading the file that rel ("a/b/c": no empty, "." or ".." part) names below the folder
// root, with its status as openForReading gives it. The open itself checks the way: no part below
// the first is a link (links there lead nowhere, as the folder's manifest lists none), and the first
// may be a link only when firstLinkInside is true and it leads to a place inside root. Whatever is
// put in place of a part while the open runs is refused or never reached; the file opened is the
// file checked. root itself is taken as it is. kNoFile when it cannot be opened so.
osFile openBelow(const std::string& root, const std::string& rel, bool firstLinkInside, fileInfo* info);

// The entries of the folder that rel names below root ("" for root itself), as readDir gives them
// with followLink false; no part of rel may be a link, and the way is checked by the open itself,
// as openBelow checks it. False when the folder cannot be read so.
bool readDirBelow(const std::string& root, const std::string& rel, bool visibleOnly, std::vector<dirEntry>* out);

// ---- where a path leads ----

// The absolute path that path names once every link on the way, and "." and "..", are resolved;
// false when any part of it is missing or unreadable.
bool canonicalPath(const std::string& path, std::string* out);

}  // namespace kivo
