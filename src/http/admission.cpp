/*
 * Counts open connections per listener against three caps: a total, a share of that total open to
 * connections not flagged laptop, and a per-address cap whose check laptop connections skip.
 * admitConnection checks and counts under one lock, admitInPlace counts without checking, and
 * releaseConnection undoes either; each admission must be released once with the same host and
 * flag. noteRefused logs refusals at most once a minute per host.
 */
#include "http/admission.h"

#include "platform/addrtext.h"
#include "base/clock.h"
#include "base/log.h"
#include "platform/sockets.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <unordered_map>

namespace kivo {

namespace {
constexpr auto kLogEvery = std::chrono::minutes(1);
}

struct admissions {
  admissionCaps caps;
  std::mutex mu;
  size_t total = 0;
  size_t phones = 0;
  std::unordered_map<std::string, size_t> perHost;
  std::map<std::string, monoClock::time_point> lastLogged;
};

std::shared_ptr<admissions> newAdmissions(admissionCaps caps) {
  auto a = std::make_shared<admissions>();
  a->caps = caps;
  return a;
}

// Strips the port from host:port or [v6]:port, removing the brackets too.
std::string hostOf(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    size_t close = peer.find(']');
    return std::string(close == std::string_view::npos ? peer.substr(1) : peer.substr(1, close - 1));
  }
  size_t colon = peer.rfind(':');
  return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

bool loopbackHost(std::string_view host) {
  uint32_t v4;
  if (ipv4FromText(host, &v4)) return (v4 >> 24) == 127;
  std::array<uint8_t, 16> v6;
  if (!ipv6FromText(host, &v6)) return false;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (v6 == kLoopback6) return true;
  return std::equal(kMapped, kMapped + 12, v6.begin()) && v6[12] == 127;
}

admitted admitConnection(admissions& a, const std::string& host, bool laptop) {
  std::lock_guard lk(a.mu);
  admitted verdict = admitted::yes;
  // never more than half kept back: a small cap must still let phones in
  size_t phoneCap = a.caps.total - std::min(a.caps.total / 2, a.caps.laptopOnly);
  // the address's own cap first: closing another's idle connection must never lift it
  auto it = laptop ? a.perHost.end() : a.perHost.find(host);
  if (it != a.perHost.end() && it->second >= a.caps.perAddress) {
    verdict = admitted::overAddress;
  } else if (a.total >= a.caps.total || (!laptop && a.phones >= phoneCap)) {
    verdict = admitted::overTotal;
  }
  if (verdict == admitted::yes) {
    ++a.total;
    if (!laptop) ++a.phones;
    // Laptop connections still count per host, so they weigh against other connections from that
    // address.
    ++a.perHost[host];
  }
  return verdict;
}

void noteRefused(admissions& a, const std::string& host, admitted verdict) {
  std::lock_guard lk(a.mu);
  auto now = monoNow();
  // The first refusal from a host is logged, later ones only after kLogEvery has passed.
  auto [it, fresh] = a.lastLogged.try_emplace(host, now);
  if (fresh || now - it->second >= kLogEvery) {
    it->second = now;
    logLine("http: refused a connection from %s: %s", host.c_str(),
         verdict == admitted::overTotal ? "too many connections" : "too many connections from that address");
  }
  // a flood from many addresses must not grow the table without end
  if (a.lastLogged.size() > 4096) {
    // Drops entries older than kLogEvery.
    for (auto i = a.lastLogged.begin(); i != a.lastLogged.end();)
      i = now - i->second >= kLogEvery ? a.lastLogged.erase(i) : std::next(i);
  }
}

void admitInPlace(admissions& a, const std::string& host, bool laptop) {
  std::lock_guard lk(a.mu);
  ++a.total;
  if (!laptop) ++a.phones;
  ++a.perHost[host];
}

void releaseConnection(admissions& a, const std::string& host, bool laptop) {
  std::lock_guard lk(a.mu);
  // Counters stop at zero rather than wrapping.
  if (a.total > 0) --a.total;
  if (!laptop && a.phones > 0) --a.phones;
  auto it = a.perHost.find(host);
  if (it != a.perHost.end() && --it->second == 0) a.perHost.erase(it);
}

}  // namespace kivo
