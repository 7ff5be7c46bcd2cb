// The phone record: which phone spoke last and when, for the laptop's status.
#pragma once

#include "base/clock.h"
#include "http/exchange.h"

#include <chrono>
#include <string>

namespace kivo {

// Monotonic, so that a change of the wall clock cannot make a silent phone look present.

struct phoneState {
  std::string name;                  // empty before any phone was seen
  bool seen = false;                 // false stands for the zero last-seen time
  monoClock::time_point lastSeen{};
};

// Records a request that passed the access-key guard from another machine.
void notePhone(const request& r);
// A copy of the phone record, read under the phone lock.
phoneState readPhone();
// True when the phone was seen less than 8 s before now.
bool isPhoneActive(const phoneState& p, monoClock::time_point now);

// Forgets every phone (a registered reset).
void resetPhoneRecord();

}  // namespace kivo
