/*
 * Each read goes through a test hook when one is set and the real steady or system clock
 * otherwise; the reset handler below clears both hooks.
 */
#include "base/clock.h"

#include "base/resets.h"

#include <atomic>

namespace kivo {

namespace {

// Loaded once per read, so a hook swapped meanwhile is either wholly used or not at all.
std::atomic<monoClock::time_point (*)()> monoHook{nullptr};
std::atomic<wallClock::time_point (*)()> wallHook{nullptr};

const bool registered = onReset([] {
  monoHook = nullptr;
  wallHook = nullptr;
});

}  // namespace

monoClock::time_point monoNow() {
  auto f = monoHook.load();
  return f ? f() : monoClock::now();
}

wallClock::time_point wallNow() {
  auto f = wallHook.load();
  return f ? f() : wallClock::now();
}

// duration_cast truncates toward zero: 1.9 s past the epoch gives 1.
long long wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(wallNow().time_since_epoch()).count();
}

void setMonoClock(monoClock::time_point (*now)()) { monoHook = now; }
void setWallClock(wallClock::time_point (*now)()) { wallHook = now; }

}  // namespace kivo
