// The pairing code and its limiter, "/api/pair" and "/api/info".
#pragma once

#include "base/clock.h"
#include "http/exchange.h"

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace kivo {

// Six decimal digits, uniform over 000000..999999, from the cryptographic random source.
std::string drawPairCode();

// The limiter runs on the monotonic clock so that a change of the wall clock cannot lock pairing
// out or reopen it early.
enum class pairVerdict { ok, wrong, limited };
// Judges one attempt against the pairing code under the pairing lock: a fixed window of 60 s,
// at most 8 wrong codes judged in it.
pairVerdict judgePair(std::string_view code, monoClock::time_point now);
// Back to the state at start (a registered reset).
void resetPairLimiter();

// "2026-12-16T22:05:09+01:00" (or "...Z") for t in local time.
std::string rfc3339Local(time_t t);

void handlePair(request& r, response& w);
void handleInfo(request& r, response& w);

}  // namespace kivo
