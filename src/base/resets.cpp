#include "base/resets.h"

#include <mutex>
#include <vector>

namespace kivo {

namespace {

// Function-local, so registrations from other files' static initialisers find it constructed.
struct resets {
  std::mutex mu;
  std::vector<void (*)()> fns;
};

resets& table() {
  static resets t;
  return t;
}

}  // namespace

bool onReset(void (*fn)()) {
  std::lock_guard lock(table().mu);
  table().fns.push_back(fn);
  return true;
}

void resetProcessState() {
  std::vector<void (*)()> fns;
  {
    std::lock_guard lock(table().mu);
    fns = table().fns;
  }
  for (auto fn : fns) fn();
}

}  // namespace kivo
