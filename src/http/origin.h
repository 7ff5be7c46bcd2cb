// Whether a request may reach the handlers, judged by the names it carries rather than by its
// key: a browser on this laptop sends the key's cookie to any page's request for our port, so a
// page served from elsewhere (another localhost port, a host name made to point here) could act
// with the user's key. Pure decisions over the header values; the caller gathers the laptop's
// names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// What this laptop answers to.
struct ownNames {
  std::string hostName;                // the laptop's host name ("" when unknown)
  std::vector<std::string> addresses;  // its interfaces' addresses, as text
  int port = 0;                        // the port the page is served on
};

enum class originVerdict {
  pass,
  unknownHost,  // the Host header names something else: 421
  foreignPage,  // sent by a page that is not ours: 403
};

// The header values that decide, absent ones as nullopt.
struct originHeaders {
  std::string_view method;
  std::optional<std::string_view> host, origin, fetchSite, fetchMode;
};

// A Host header value ("name", "name:port", "[v6]:port") that names this laptop: a loopback
// name or address, one of its addresses, its host name or that name under ".local"; with no port
// or our port.
bool isOwnHost(std::string_view host, const ownNames& names);
// An Origin value that is our own page: "http://" + an own host + ":" + our port.
bool isOwnOrigin(std::string_view origin, const ownNames& names);
// Methods that may change something; GET, HEAD and OPTIONS only read.
bool changesState(std::string_view method);
originVerdict judgeOrigin(const originHeaders& h, const ownNames& names);

}  // namespace kivo
