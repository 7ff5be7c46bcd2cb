// How the process's allocator keeps memory. Each connection is a thread, and a list answer or a
// folder manifest is a few megabytes of temporaries: left to itself the C library gives every busy
// thread an arena of its own and keeps freed blocks for later, so a burst of requests leaves the
// idle process tens of megabytes larger.
#pragma once

namespace kivo {

// Bounds the allocator's arenas and has large blocks returned to the system when freed. Called
// first thing in main, before any other thread runs.
void tuneHeap();

}  // namespace kivo
