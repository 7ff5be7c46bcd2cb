// "/f/": files and folder members leave the laptop here, counted byte by byte.
#pragma once

#include "http/exchange.h"
#include "platform/files.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {

// An open regular file as the range server sees it: a file to read at offsets, its size and its
// modification time. Closed when it goes out of scope.
struct plainFile {
  osFile fd = kNoFile;
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime{};
  plainFile() = default;
  plainFile(const plainFile&) = delete;
  plainFile& operator=(const plainFile&) = delete;
  ~plainFile();
};

// Opens path for reading; false (nothing left open) unless it is a regular file.
bool openPlain(const std::string& path, plainFile* f);
// Makes f the owner of the regular file fd, whose status is info.
void takePlain(osFile fd, const fileInfo& info, plainFile* f);

// The Content-Disposition value that offers name as a download: "attachment; filename=...", in
// the parameter syntax of RFC 2045; a name that is not plain printable ASCII gets an ASCII
// stand-in there and itself in the RFC 2231 form beside it (filename*=).
std::string attachmentDisposition(std::string_view name);

void handleDownload(request& r, response& w);

}  // namespace kivo
