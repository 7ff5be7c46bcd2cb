#include "http/origin.h"

#include "platform/addrtext.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kivo {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// An authority split into its host (brackets removed) and its port text; false when it is not
// one (an IPv6 address without brackets, text after the bracket that is no port).
struct authority {
  std::string_view host;
  std::optional<std::string_view> port;  // present, possibly empty, when a colon was there
  bool bracketed = false;
};

bool splitAuthority(std::string_view a, authority* out) {
  std::string_view rest;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    out->host = a.substr(1, close - 1);
    out->bracketed = true;
    rest = a.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    size_t colon = a.find(':');
    if (colon != std::string_view::npos && a.find(':', colon + 1) != std::string_view::npos) return false;
    out->host = a.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
  }
  if (!rest.empty()) out->port = rest.substr(1);
  return !out->host.empty();
}

bool portIs(std::string_view text, int port) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v == port;
}

bool loopbackV6(const std::array<uint8_t, 16>& b) {
  static constexpr std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return b == kOne || (std::equal(kMapped, kMapped + 12, b.begin()) && b[12] == 127);
}

bool ownAddressV4(uint32_t v, const ownNames& names) {
  if ((v >> 24) == 127) return true;
  for (auto const& a : names.addresses) {
    uint32_t o;
    if (ipv4FromText(a, &o) && o == v) return true;
  }
  return false;
}

bool ownAddressV6(const std::array<uint8_t, 16>& v, const ownNames& names) {
  if (loopbackV6(v)) return true;
  for (auto const& a : names.addresses) {
    std::array<uint8_t, 16> o;
    // an interface's link-local address may come with its zone
    if (ipv6FromText(std::string_view(a).substr(0, a.find('%')), &o) && o == v) return true;
  }
  return false;
}

bool ownHostName(std::string_view host, bool bracketed, const ownNames& names) {
  if (bracketed) {
    std::array<uint8_t, 16> v6;
    return ipv6FromText(host, &v6) && ownAddressV6(v6, names);
  }
  std::string name = lower(host);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  uint32_t v4;
  if (ipv4FromText(name, &v4)) return ownAddressV4(v4, names);
  // browsers and resolvers keep "localhost" and its subdomains on loopback whatever DNS says
  if (name == "localhost" || endsWith(name, ".localhost")) return true;
  // host names are case-blind (Windows reports its computer name in capitals, browsers send lower)
  std::string own = lower(names.hostName);
  if (own.size() > 1 && own.back() == '.') own.pop_back();
  return !own.empty() && (name == own || name == own + ".local");
}

}  // namespace

bool isOwnHost(std::string_view host, const ownNames& names) {
  authority a;
  if (!splitAuthority(host, &a)) return false;
  if (a.port && !a.port->empty() && !portIs(*a.port, names.port)) return false;
  return ownHostName(a.host, a.bracketed, names);
}

bool isOwnOrigin(std::string_view origin, const ownNames& names) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || lower(origin.substr(0, kScheme.size())) != kScheme) return false;
  authority a;
  if (!splitAuthority(origin.substr(kScheme.size()), &a)) return false;
  // an origin without a port is on port 80, which is not ours
  if (!(a.port ? portIs(*a.port, names.port) : names.port == 80)) return false;
  return ownHostName(a.host, a.bracketed, names);
}

bool changesState(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

originVerdict judgeOrigin(const originHeaders& h, const ownNames& names) {
  // A name that is not ours reached us: a host name made to resolve here (DNS rebinding), whose
  // pages the browser takes for another site's own.
  if (h.host && !isOwnHost(*h.host, names)) return originVerdict::unknownHost;
  // Browsers send Origin with every request a script makes across origins and with every POST;
  // a foreign one is never our page ("null" included: a sandboxed or local file's page).
  if (h.origin && !isOwnOrigin(*h.origin, names)) return originVerdict::foreignPage;
  if (h.fetchSite && *h.fetchSite != "same-origin" && *h.fetchSite != "none") {
    // Another page's request: it may navigate to us (a link to the page), never act; nor read,
    // as an image or a script can, what a navigation would not show.
    if (changesState(h.method)) return originVerdict::foreignPage;
    if (!h.fetchMode || *h.fetchMode != "navigate") return originVerdict::foreignPage;
  }
  return originVerdict::pass;
}

}  // namespace kivo
