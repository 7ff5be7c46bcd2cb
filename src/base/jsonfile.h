// JSON text as the program writes it, and the one way store files are written.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kivo {

using json = nlohmann::json;           // objects keep keys in ascending byte order
using ojson = nlohmann::ordered_json;  // records keep their field order

// Compact JSON (indent < 0) or indented JSON, with invalid UTF-8 replaced by U+FFFD and
// "<", ">", "&", U+2028 and U+2029 written as \u escapes.
std::string jsonText(const json& v, int indent = -1);
std::string jsonText(const ojson& v, int indent = -1);

// Appends s as a JSON string, exactly as jsonText writes it.
void appendJSONString(std::string& out, std::string_view s);

// Replaces path with data through a temporary dot-file beside it and a rename, so a crash in the
// middle leaves the old file or the new one, never a truncated one. The file gets exactly mode
// (POSIX permission bits, 0644 or 0600).
bool writeFileAtomic(const std::string& path, std::string_view data, int mode);
// One store file written by one thread at a time. A change that comes while the file is being
// written is not written by its own thread: the writer writes once more, with the newest state,
// when it is done. A run of changes (files arriving several a second) then costs a few writes
// instead of one synchronised write each, one after the other.
struct fileSaver {
  std::mutex mu;
  bool dirty = false;    // guarded by mu
  bool writing = false;  // guarded by mu
  bool behind = false;   // guarded by mu: the last write failed (a full disk), and no later one was made
};
// Writes to path (mode as writeFileAtomic) the text that snapshot gives, unless another thread is
// writing it already, which then writes again. snapshot takes the store's own lock; the caller
// must not hold it.
void saveCoalesced(fileSaver& s, const std::string& path, int mode, const std::function<std::string()>& snapshot);
// True when the file lacks a change because its last write failed: the store tries again later.
bool saverBehind(fileSaver& s);
// Removes the temporaries that writeFileAtomic leaves in dir when the process dies between
// creating one and renaming it: dot-files ending in ".tmp" and six letters or digits. Only the
// instance that writes the stores may call it, or it could take a temporary from under a write.
void removeLeftoverTemporaries(const std::string& dir);
// A JSON integer that fits in int64_t; false for anything else.
bool asInt64(const json& v, int64_t* out);

// The whole content of a file; false when it cannot be read.
bool readFile(const std::string& path, std::string* out);
// The object a store file holds; false when the file cannot be read or holds anything else, in
// which case the store keeps what it has.
bool readJSONObject(const std::string& path, json* out);

}  // namespace kivo
