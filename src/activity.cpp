/*
 * Tracks the phone that last made a request and reports it, with whether the laptop is paired, as
 * JSON. notePhone stamps the one shared record under phoneMu, readPhone copies it out, and a phone
 * counts as present only within eight seconds of its last request. setPhoneClock swaps the clock
 * that both stamping and the presence check read, and resetPhoneRecord clears the record.
 */
#include "activity.h"

#include "core.h"
#include "main.h"

#include <atomic>
#include <mutex>
#include <sys/stat.h>

namespace {

std::mutex phoneMu;
phoneState phone;  // guarded by phoneMu

constexpr auto kPhonePresence = std::chrono::seconds(8);

std::atomic<phoneClock::time_point (*)()> phoneNow{nullptr};

phoneClock::time_point nowForPhone() {
  auto f = phoneNow.load();
  return f ? f() : phoneClock::now();
}

}  // namespace

void notePhone(const request& r) {
  if (isHost(r)) return;
  std::string name = header(r, "X-Kivo-Device");
  // A request without the device header still updates the record, under this generic name.
  if (name.empty()) name = "Phone (browser)";
  auto now = nowForPhone();
  std::lock_guard lock(phoneMu);
  phone.name = std::move(name);
  phone.seen = true;
  phone.lastSeen = now;
}

phoneState readPhone() {
  std::lock_guard lock(phoneMu);
  return phone;
}

bool isPhoneActive(const phoneState& p, phoneClock::time_point now) {
  return p.seen && now - p.lastSeen < kPhonePresence;
}

void handleStatus(request&, response& w) {
  phoneState p = readPhone();
  struct stat st{};
  json v = json::object();
  // Pairing is judged only by whether a .paired file exists under dataPath.
  v["paired"] = stat(dataPath(".paired").c_str(), &st) == 0;
  v["phone"] = isPhoneActive(p, nowForPhone());
  v["phoneName"] = p.name;
  writeJSON(w, v);
}

void resetPhoneRecord() {
  std::lock_guard lock(phoneMu);
  phone = phoneState{};
}

void setPhoneClock(phoneClock::time_point (*now)()) { phoneNow = now; }
