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
//
// Each address has a fixed window of 60 s in which at most 8 wrong codes are judged; past them it
// is limited, and no other address is. Many addresses together cannot lock anyone out either:
// every kRotateAfter wrong codes from all of them the code is drawn anew (the laptop shows the new
// one), so the guesses made against one code stay few. What keeps guessing slow overall is an
// hourly ceiling: past kMaxWrongPerHour wrong codes in an hour, an address that sent a wrong code
// in that hour is limited until it ends, while one that sent none (the phone of the laptop's
// user) is still judged. Each guess hits with a chance of one in a million, so a guesser needs
// about a million of them: at most kMaxWrongPerHour plus one per address each hour, which is
// 40 days on average for a handful of addresses and still a month with 250 of them.
enum class pairVerdict { ok, wrong, limited };
inline constexpr int64_t kMaxWrongPerAddress = 8;
inline constexpr int64_t kRotateAfter = 32;
inline constexpr int64_t kMaxWrongPerHour = 1000;
// Judges one attempt from the address addr against the pairing code under the pairing lock.
pairVerdict judgePair(std::string_view code, std::string_view addr, monoClock::time_point now);
// How often the code has been drawn anew since start.
int64_t pairCodeRotations();
// Back to the state at start (a registered reset).
void resetPairLimiter();

// "2026-12-16T22:05:09+01:00" (or "...Z") for t in local time.
std::string rfc3339Local(time_t t);

void handlePair(request& r, response& w);
void handleInfo(request& r, response& w);
// "Disconnect all phones": a new device key at once, which every phone must pair for again; the
// laptop's page hears the new key ({"k": ...}) and loads itself with it.
void handleDisconnect(request& r, response& w);

}  // namespace kivo
