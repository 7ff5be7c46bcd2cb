#include "api/pairing.h"

#include "base/clock.h"
#include "base/globals.h"
#include "platform/crypto.h"
#include "base/log.h"
#include "platform/machine.h"
#include "http/admission.h"
#include "http/reply.h"
#include "base/resets.h"
#include "base/jsonfile.h"
#include "stores/identity.h"

#include <cstdint>
#include <map>
#include <cstdio>
#include <mutex>

namespace kivo {

namespace {

struct addrWindow {
  bool opened = false;
  monoClock::time_point start{};
  int64_t wrong = 0;
  monoClock::time_point lastWrong{};
};

struct pairLimiter {
  std::mutex mu;
  // only addresses that sent a wrong code in the last hour: as many as guessers, and pruned
  std::map<std::string, addrWindow, std::less<>> addrs;
  int64_t sinceRotation = 0;  // wrong codes judged against the current code
  bool hourOpened = false;
  monoClock::time_point hourStart{};
  int64_t hourWrong = 0;
  int64_t rotations = 0;
};
pairLimiter limiter;

constexpr auto kPairWindow = std::chrono::seconds(60);
constexpr auto kHour = std::chrono::hours(1);

// Drops the addresses whose last wrong code lies more than an hour back. Caller holds the lock.
void pruneLocked(monoClock::time_point now) {
  std::erase_if(limiter.addrs, [&](auto const& kv) { return now - kv.second.lastWrong > kHour; });
}

}  // namespace

std::string drawPairCode() {
  // The largest multiple of 10^6 that fits in 32 bits; draws at or above it would favour low codes.
  constexpr uint32_t limit = UINT32_MAX - UINT32_MAX % 1000000;
  uint32_t v;
  do {
    unsigned char b[4];
    randomBytes(b, sizeof b);
    v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  } while (v >= limit);
  char buf[8];
  snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(v % 1000000));
  return buf;
}

pairVerdict judgePair(std::string_view code, std::string_view addr, monoClock::time_point now) {
  std::lock_guard lock(limiter.mu);
  if (!limiter.hourOpened || now - limiter.hourStart > kHour) {
    limiter.hourOpened = true;
    limiter.hourStart = now;
    limiter.hourWrong = 0;
    pruneLocked(now);
  }
  auto it = limiter.addrs.find(addr);
  if (it != limiter.addrs.end()) {
    addrWindow& a = it->second;
    if (now - a.start > kPairWindow) {
      a.start = now;
      a.wrong = 0;
    }
    if (a.wrong >= kMaxWrongPerAddress) return pairVerdict::limited;
    // past the hourly ceiling only addresses without a wrong code this hour are heard
    if (limiter.hourWrong >= kMaxWrongPerHour && a.lastWrong >= limiter.hourStart) return pairVerdict::limited;
  }
  if (code == pairCode()) return pairVerdict::ok;

  if (it == limiter.addrs.end()) {
    it = limiter.addrs.emplace(std::string(addr), addrWindow{true, now, 0, now}).first;
  }
  ++it->second.wrong;
  it->second.lastWrong = now;
  ++limiter.hourWrong;
  if (++limiter.sinceRotation >= kRotateAfter) {
    limiter.sinceRotation = 0;
    ++limiter.rotations;
    setPairCode(drawPairCode());
    logLine("pairing code changed after %lld wrong codes", static_cast<long long>(kRotateAfter));
  }
  return pairVerdict::wrong;
}

int64_t pairCodeRotations() {
  std::lock_guard lock(limiter.mu);
  return limiter.rotations;
}

void resetPairLimiter() {
  std::lock_guard lock(limiter.mu);
  limiter.addrs.clear();
  limiter.sinceRotation = 0;
  limiter.hourOpened = false;
  limiter.hourStart = {};
  limiter.hourWrong = 0;
  limiter.rotations = 0;
}

namespace {
const bool registered = onReset(resetPairLimiter);
}

std::string rfc3339Local(time_t t) {
  localTime lt = toLocalTime(t);
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour,
                   lt.minute, lt.second);
  std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
  int64_t off = lt.utcOffset;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(off / 3600), static_cast<int>(off / 60 % 60));
  return s + buf;
}

void handlePair(request& r, response& w) {
  if (r.method != "POST") return httpError(w, 405, "POST only");
  switch (judgePair(query(r, "code"), hostOf(r.remoteAddr), monoNow())) {
    case pairVerdict::limited:
      return httpError(w, 429, "Too many wrong codes. Wait a minute.");
    case pairVerdict::wrong:
      return httpError(w, 403, "Wrong code");
    case pairVerdict::ok:
      break;
  }
  logLine("phone paired from %s", r.remoteAddr.c_str());
  writeFileAtomic(dataPath(".paired"), rfc3339Local(wallSeconds()), 0644);
  json v = json::object();
  v["id"] = gID;
  v["k"] = deviceKey();
  v["name"] = laptopName();
  writeJSON(w, v);
}

void handleDisconnect(request&, response& w) {
  bool kept = true;
  std::string k = renewDeviceKey(&kept);
  setDeviceKey(k);
  // a phone that pairs from now on needs the code too, and the old one may have been seen
  setPairCode(drawPairCode());
  logLine("device key changed: every phone was disconnected and must pair again");
  json v = json::object();
  v["k"] = k;
  v["kept"] = kept;
  writeJSON(w, v);
}

void handleInfo(request&, response& w) {
  json v = json::object();
  v["id"] = gID;
  v["name"] = laptopName();
  v["version"] = kVersion;
  writeJSON(w, v);
}

}  // namespace kivo
