// The folder a finished upload is saved in: below the data folder, and still inside it once every
// link on the way is followed.
#pragma once

#include <string>

namespace kivo {

enum class folderResult { ok, outside, failed };

// Where an upload into dir (safeDir's form, "" for the data folder itself) would be saved, without
// creating anything: outside when a link on the way leads out of the data folder (or points
// nowhere, so that following it would create its target), failed when it cannot be told.
folderResult checkUploadFolder(const std::string& dir);
// The same check, then the missing folders are created without following any link; *folder is
// the folder to save into.
folderResult makeUploadFolder(const std::string& dir, std::string* folder);

}  // namespace kivo
