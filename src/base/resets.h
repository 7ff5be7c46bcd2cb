// Every module that keeps mutable process-wide state registers how that state returns to its
// start, so a test can begin from a fresh process without knowing which modules exist.
#pragma once

namespace kivo {

// Adds fn to the resets; call it from a namespace-scope initialiser of the module that owns the
// state. Returns true so it can initialise a constant.
bool onReset(void (*fn)());
// Runs every registered reset (tests, before each case).
void resetProcessState();

}  // namespace kivo
