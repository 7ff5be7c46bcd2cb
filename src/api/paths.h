// Which file or folder on disk a client's download path or folder name stands for.
#pragma once

#include "platform/files.h"

#include <string>
#include <string_view>

namespace kivo {

// A relative folder path made safe component by component ("a/b/c"); empty when nothing usable
// remains. Joined to the data folder it stays inside it.
std::string safeDir(std::string_view dir);
// The regular file a download path names (a display name or data-folder entry, optionally
// followed by "/" and a path inside that folder). False when it does not resolve.
bool resolvePath(std::string_view downloadPath, std::string* full);
// Opens the regular file a download path names, by the rules of resolvePath, and checks the way in
// the open itself (no check first and open by name after, which a link put in place between the
// two would get past). *diskName is the file's own name. kNoFile when it does not resolve.
osFile openDownload(std::string_view downloadPath, std::string* diskName, fileInfo* info);
// The path of a shared item or data-folder entry named by name, and whether it is a directory.
// False when the name is not acceptable or nothing is there.
bool folderRoot(std::string_view name, std::string* path, bool* isDir);
// Whether a shared item (shared) or data-folder entry at path can be fetched at all, by the same
// rule downloads follow, and where a walk of it starts: its target when path is itself a link.
// The list offers exactly what this allows.
bool reachableRoot(const std::string& path, bool shared, std::string* walkFrom);

}  // namespace kivo
