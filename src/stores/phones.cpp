#include "stores/phones.h"

#include "base/clock.h"
#include "http/reply.h"
#include "base/resets.h"

#include <mutex>

namespace kivo {

namespace {

std::mutex phoneMu;
phoneState phone;  // guarded by phoneMu

constexpr auto kPhonePresence = std::chrono::seconds(8);

}  // namespace

void notePhone(const request& r) {
  if (isHost(r)) return;
  std::string name = header(r, "X-Kivo-Device");
  if (name.empty()) name = "Phone (browser)";
  auto now = monoNow();
  std::lock_guard lock(phoneMu);
  phone.name = std::move(name);
  phone.seen = true;
  phone.lastSeen = now;
}

phoneState readPhone() {
  std::lock_guard lock(phoneMu);
  return phone;
}

bool isPhoneActive(const phoneState& p, monoClock::time_point now) {
  return p.seen && now - p.lastSeen < kPhonePresence;
}

void resetPhoneRecord() {
  std::lock_guard lock(phoneMu);
  phone = phoneState{};
}

namespace {
const bool registered = onReset(resetPhoneRecord);
}

}  // namespace kivo
