// Serving an open file by the byte-range and conditional-request rules of HTTP (RFC 9110), with
// the choices a Go server's ServeContent makes where the rules leave one.
#pragma once

#include "http/exchange.h"
#include "platform/osfile.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Answers r with the regular file open on fd (size bytes, modified at mtime); name gives the
// content type by its extension (else the first 512 bytes decide). 200, 206 (multipart/byteranges
// for several ranges), 304, 412 or 416. The file is only read at offsets; every body byte sent is
// reported to counted. A HEAD request gets the headers alone.
void serveContent(request& r, response& w, osFile fd, int64_t size, std::chrono::system_clock::time_point mtime,
                  std::string_view name, const countHook& counted);

struct byteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const byteRange&) const = default;
};

enum class rangeResult { ok, invalid, noOverlap };
// The ranges of a "Range" value for a representation of size bytes, in the order given. An empty
// value gives ok and no ranges; ranges that start past the end are dropped, and noOverlap comes
// back when nothing else remains.
rangeResult parseRange(std::string_view value, int64_t size, std::vector<byteRange>* out);

}  // namespace kivo
