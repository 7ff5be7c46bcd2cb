// The speed test: a phone downloads random bytes and uploads a body of its own, and times both.
#pragma once

#include "http/exchange.h"

#include <cstdint>
#include <string_view>

namespace kivo {

inline constexpr int64_t kSpeedBufferSize = 1 << 20;

// The one buffer of random bytes that every download repeats, drawn on first use: a process that
// is never asked for a speed test never holds it.
std::string_view speedBuffer();
// The download size in MiB for the "mb" text: 1 to 4096 as given, anything else 256.
int64_t speedMiB(std::string_view mb);

void handleSpeed(request& r, response& w);

}  // namespace kivo
