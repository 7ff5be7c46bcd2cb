// Buffers for bytes read from the page cache start on a page boundary, on both systems, whatever
// their size: the allocator's own placement (16 bytes past a boundary for a large block) is what
// made the kernel's copy into them slow.
#include "base/pagebuffer.h"
#include "testutil.h"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace kivo;

TEST(pageBuffer, startsOnAPageBoundaryAtEverySize) {
  std::vector<pageBuffer> held;  // held together, so that no block is simply handed out again
  for (size_t n : {size_t{1}, size_t{100}, kPageSize - 1, kPageSize, size_t{64} << 10, size_t{1} << 20, (size_t{4} << 20) + 3}) {
    pageBuffer b = makePageBuffer(n);
    ASSERT_NE(b.get(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.get()) % kPageSize, 0u) << n << " bytes";
    std::memset(b.get(), 0x5a, n);  // all of it is ours to write
    EXPECT_EQ(b[n - 1], 0x5a);
    held.push_back(std::move(b));
  }
}
