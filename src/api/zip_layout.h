// The byte layout of a zip of stored (uncompressed) members, fixed by the members' names, sizes
// and times alone: every byte's place is known before the first goes out, so the zip has a length
// and any range of it can be made again, the same, for a resumed download. Each member's CRC is
// in its header, so no data descriptor follows its bytes; ZIP64 records come in only where a size,
// an offset or the count needs them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo {

struct zipMember {
  std::string name;     // inside the zip, "/"-separated UTF-8
  int64_t size = 0;
  int64_t mtimeNs = 0;  // since the Unix epoch
};

struct zipLayout {
  std::vector<zipMember> members;
  std::vector<int64_t> localAt;    // where each member's local header starts
  std::vector<int64_t> centralAt;  // where each member's central directory entry starts
  int64_t centralStart = 0;        // the central directory, then the end records
  int64_t endAt = 0;               // the end records
  int64_t total = 0;               // the zip's length
  bool zip64End = false;           // the end records include the ZIP64 ones
};

zipLayout layOut(std::vector<zipMember> members);

// The bytes of a member's local header, and of its central directory entry (with its local
// header's offset), for its CRC.
std::string localHeader(const zipMember& m, uint32_t crc);
int64_t localHeaderSize(const zipMember& m);
std::string centralEntry(const zipMember& m, uint32_t crc, int64_t localOffset);
// The end of central directory record, with the ZIP64 record and locator before it when needed.
std::string endRecords(const zipLayout& z);

// The DOS date and time fields (local header order: time, then date) for a Unix time in seconds,
// read as UTC; before 1980 gives 1980-01-01 00:00, after 2107 the last time DOS can hold.
void dosDateTime(int64_t unixSeconds, uint16_t* time, uint16_t* date);

}  // namespace kivo
