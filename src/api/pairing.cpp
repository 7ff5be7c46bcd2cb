#include "api/pairing.h"

#include "base/clock.h"
#include "base/globals.h"
#include "platform/crypto.h"
#include "base/log.h"
#include "platform/machine.h"
#include "http/reply.h"
#include "base/resets.h"
#include "base/jsonfile.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace kivo {

namespace {

struct pairLimiter {
  std::mutex mu;
  bool opened = false;  // false is the zero time: the next attempt opens a window
  monoClock::time_point windowStart{};
  int64_t wrong = 0;
};
pairLimiter limiter;

constexpr auto kPairWindow = std::chrono::seconds(60);
constexpr int64_t kMaxWrongCodes = 8;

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

pairVerdict judgePair(std::string_view code, monoClock::time_point now) {
  std::lock_guard lock(limiter.mu);
  if (!limiter.opened || now - limiter.windowStart > kPairWindow) {
    limiter.opened = true;
    limiter.windowStart = now;
    limiter.wrong = 0;
  }
  if (limiter.wrong >= kMaxWrongCodes) return pairVerdict::limited;
  if (code != gCode) {
    ++limiter.wrong;
    return pairVerdict::wrong;
  }
  return pairVerdict::ok;
}

void resetPairLimiter() {
  std::lock_guard lock(limiter.mu);
  limiter.opened = false;
  limiter.windowStart = {};
  limiter.wrong = 0;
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
  switch (judgePair(query(r, "code"), monoNow())) {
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
  v["k"] = gKey;
  v["name"] = laptopName();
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
