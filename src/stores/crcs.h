// The CRC-32 of files offered as zip members, kept so that a folder is read for it once: a zip
// names each member's CRC before the member's bytes, so a download that had to read every file
// first would wait as long as the download itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo {

// The CRC of the file at path as it was when it had this size and modification time; nothing
// when it was never computed, or the file has changed since.
std::optional<uint32_t> knownCrc(const std::string& path, int64_t size, int64_t mtimeNs);
// Keeps a computed CRC. The table is bounded: the oldest entries go first, and a file whose entry
// went is simply read again.
void keepCrc(const std::string& path, int64_t size, int64_t mtimeNs, uint32_t crc);

// A file as knownCrcs and keepCrcs take it; path points at a string that outlives the call.
struct crcFile {
  const std::string* path = nullptr;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint32_t crc = 0;  // to keep; not looked at by knownCrcs
};
// The same for many files under one lock: a zip's readers look up and keep a batch of small files
// at a time, where a lock taken twice a file was fought over. (*out)[k] is files[k]'s CRC.
void knownCrcs(std::span<const crcFile> files, std::vector<std::optional<uint32_t>>* out);
void keepCrcs(std::span<const crcFile> files);

// Forgets every CRC (a registered reset).
void resetCrcs();

}  // namespace kivo
