// The range and date headers of a download: any value gives a verdict, and accepted ranges lie
// inside the file.
#include "fuzzutil.h"
#include "http/dates.h"
#include "http/ranges.h"

#include <cstdlib>
#include <cstring>

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int64_t fileSize;
  std::memcpy(&fileSize, data, sizeof fileSize);
  if (fileSize < 0) fileSize = -(fileSize + 1);
  std::string_view value = asText(data + 8, size - 8);
  std::vector<byteRange> out;
  if (parseRange(value, fileSize, &out) == rangeResult::ok) {
    for (auto const& r : out)
      if (r.start < 0 || r.length <= 0 || r.start > fileSize || r.length > fileSize - r.start) std::abort();
  }
  if (auto t = parseHTTPDate(value)) {
    // what was read must write back as a date that reads the same
    if (*t >= -62135596800LL && *t <= 253402300799LL && parseHTTPDate(formatHTTPDate(*t)) != t) std::abort();
  }
  return 0;
}
