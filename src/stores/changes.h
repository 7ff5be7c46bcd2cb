// The version of what the file list shows from the stores: every change of a record the list reads
// (received, hidden, push markers, shared items, which paths have send counters) moves it, so the
// list can keep its built answer until then.
#pragma once

#include <cstdint>

namespace kivo {

// Called by a store after each change it makes.
void listChanged();
uint64_t listVersion();

}  // namespace kivo
