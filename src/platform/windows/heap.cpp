#include "platform/heap.h"

namespace kivo {

// The process heap of Windows shares one heap between threads and decommits what it frees: there
// is nothing to bound.
void tuneHeap() {}

}  // namespace kivo
