#include "stores/changes.h"

#include <atomic>

namespace kivo {

namespace {

// Only ever grows: a reader that saw a value knows any later change gives a larger one.
std::atomic<uint64_t> gVersion{1};

}  // namespace

void listChanged() { gVersion.fetch_add(1); }

uint64_t listVersion() { return gVersion.load(); }

}  // namespace kivo
