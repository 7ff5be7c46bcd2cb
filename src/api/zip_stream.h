// A zip made on the fly from files on disk, served like any file: a length, an entity tag,
// ranges and the conditional requests that resume a cut download.
#pragma once

#include "api/zip_layout.h"
#include "http/exchange.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// A list row whose files are in the zip: its members' bytes count as its send, as a download of
// it would.
struct zipRow {
  std::string name;     // the row (its stop refuses the zip)
  std::string counter;  // the send counter its bytes go to
  int64_t size = 0;     // its members' bytes
};

struct zipJob {
  zipLayout z;
  std::vector<std::string> paths;  // each member's file on disk
  std::vector<uint32_t> rowOf;     // each member's row
  std::vector<zipRow> rows;
  std::string etag;                // quoted, strong
  int64_t newest = 0;              // the latest member time, Unix seconds (0: none)
};

// Lays the members out and derives the entity tag from everything that decides the zip's bytes.
zipJob makeZipJob(std::vector<zipMember> members, std::vector<std::string> paths, std::vector<uint32_t> rowOf,
                  std::vector<zipRow> rows);

// Answers r with the zip under fileName: 200, 206, 304, 412 or 416. A member that changed since
// the layout was made, or a row stopped on the laptop, cuts the answer short (the client sees a
// broken download and, resuming, a new entity tag).
void serveZip(request& r, response& w, const zipJob& job, std::string_view fileName);

// The CRC-32 of a file that has this size and time, from the kept ones or read now (and kept);
// false when it cannot be read, no longer has that size and time, or cancel turned true meanwhile.
bool memberCrc(const std::string& path, int64_t size, int64_t mtimeNs, uint32_t* crc,
               const std::atomic<bool>* cancel = nullptr);

}  // namespace kivo
