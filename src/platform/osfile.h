// An open file as the platform seam hands it around: a descriptor on Linux, a HANDLE on Windows,
// both carried in one integer so portable code can hold and pass it without a system header.
#pragma once

#include <cstdint>

namespace kivo {

using osFile = std::intptr_t;
inline constexpr osFile kNoFile = -1;

}  // namespace kivo
