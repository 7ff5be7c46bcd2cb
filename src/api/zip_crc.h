// The CRC-32 a zip names for each member (the reflected 0xEDB88320 one, as zlib's crc32 gives).
// The first download of a folder reads every byte for it before sending, so its rate bounds that
// download's: where the processor multiplies without carries it folds 64 bytes a step, several
// times zlib's table walk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo {

// The CRC of n bytes at p continued from crc (0 to begin), as crc32(crc, p, n).
uint32_t zipCrc(uint32_t crc, const void* p, size_t n);
// The same by the portable table walk alone (the reference the folding is checked against).
uint32_t zipCrcPortable(uint32_t crc, const void* p, size_t n);
// Whether zipCrc folds with carry-less multiplication on this processor.
bool zipCrcFolds();

}  // namespace kivo
