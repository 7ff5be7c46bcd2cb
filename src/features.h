// The device identity, the pairing code and its limiter, "/api/pair" and "/api/info".
#pragma once

#include "http.h"

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

// Six decimal digits, uniform over 000000..999999, from the cryptographic random source.
std::string drawPairCode();
// The device identity from ".kivo_id", made and stored when missing or too short.
std::string loadID();

// The limiter runs on the monotonic clock so that a change of the wall clock cannot lock pairing
// out or reopen it early.
using pairClock = std::chrono::steady_clock;
enum class pairVerdict { ok, wrong, limited };
// Judges one attempt against the pairing code under the pairing lock: a fixed window of 60 s,
// at most 8 wrong codes judged in it.
pairVerdict judgePair(std::string_view code, pairClock::time_point now);
// Tests: back to the state at start, and a clock of their own for handlePair (nullptr restores).
void resetPairLimiter();
void setPairClock(pairClock::time_point (*now)());

// "2026-12-16T22:05:09+01:00" (or "...Z") for t in local time.
std::string rfc3339Local(time_t t);

void handlePair(request& r, response& w);
void handleInfo(request& r, response& w);
