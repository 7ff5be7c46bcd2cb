// Buffers that start on a page boundary, for bytes copied in from the page cache.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace kivo {

inline constexpr std::size_t kPageSize = 4096;

// A large allocation's bytes start 16 past a page boundary (the allocator's own header), and a
// read from the page cache into them then copies each page to 16 bytes past where it came from:
// the processor's string copy sees its loads alias the stores just made and runs at a fraction of
// its speed (a first zip of large files spent 55 % of its time copying 1 GiB into such a buffer).
// On a page boundary the two line up.
struct pageBufferFree {
  void operator()(char* p) const { ::operator delete[](p, std::align_val_t{kPageSize}); }
};
using pageBuffer = std::unique_ptr<char[], pageBufferFree>;

// n bytes, not cleared.
inline pageBuffer makePageBuffer(std::size_t n) {
  return pageBuffer(static_cast<char*>(::operator new[](n, std::align_val_t{kPageSize})));
}

}  // namespace kivo
