#include "platform/heap.h"

#include <malloc.h>

namespace kivo {

namespace {

constexpr int kArenas = 2;
// Blocks from this size up are mapped on their own and unmapped when freed. Setting it also stops
// glibc from raising it after each large free, which would keep the next large answers in a heap.
constexpr int kMapFrom = 256 * 1024;
// Free memory at the top of a heap beyond this goes back to the system.
constexpr int kTrimAbove = 1024 * 1024;

}  // namespace

void tuneHeap() {
  mallopt(M_ARENA_MAX, kArenas);
  mallopt(M_MMAP_THRESHOLD, kMapFrom);
  mallopt(M_TRIM_THRESHOLD, kTrimAbove);
}

}  // namespace kivo
