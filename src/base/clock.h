// The program's one clock. Durations (idle limits, presence, send continuation, the pairing
// window) run on the monotonic clock, so a change of the wall clock can neither end nor extend
// them; dates written to records use the wall clock. Tests replace either.
#pragma once

#include <chrono>

namespace kivo {

using monoClock = std::chrono::steady_clock;
using wallClock = std::chrono::system_clock;

monoClock::time_point monoNow();
wallClock::time_point wallNow();
// Unix seconds of wallNow().
long long wallSeconds();

// Tests: clocks of their own (nullptr restores the real ones; so does resetProcessState).
void setMonoClock(monoClock::time_point (*now)());
void setWallClock(wallClock::time_point (*now)());

}  // namespace kivo
