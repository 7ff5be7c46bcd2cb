/*
 * Helpers for handlers. They test the access key from the query or cookie against the device key,
 * decide from the peer's "host:port" text whether it is loopback, send JSON replies that caches
 * must not store, and make random hex text.
 */
#include "http/reply.h"

#include "http/admission.h"
#include "base/globals.h"
#include "platform/crypto.h"

namespace kivo {

bool authed(const request& r) {
  std::string k = query(r, "k");
  if (k.empty()) k = cookie(r, "kivo");
  std::string key = deviceKey();
  // A length mismatch returns at once. Only keys of equal length are compared, by OR-ing the XOR
  // of each byte pair with no early exit.
  if (k.empty() || k.size() != key.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < k.size(); ++i) diff |= static_cast<unsigned char>(k[i] ^ key[i]);
  return diff == 0;
}

bool isLoopbackPeer(std::string_view addr) {
  std::string_view host;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;  // too many colons
  }
  // ::1, 127.x.x.x, or 127.x.x.x in its IPv4-mapped form (::ffff:127.x.x.x)
  return loopbackHost(host);
}

bool isHost(const request& r) { return isLoopbackPeer(r.remoteAddr); }

namespace {

void writeJSONText(response& w, std::string text) {
  setHeader(w, "Content-Type", "application/json");
  setHeader(w, "Cache-Control", "no-store");
  text += '\n';
  writeBody(w, text);
}

}  // namespace

void writeJSON(response& w, const json& v) { writeJSONText(w, jsonText(v)); }
void writeJSON(response& w, const ojson& v) { writeJSONText(w, jsonText(v)); }

std::string randHex(int n) {
  std::string bytes(static_cast<size_t>(n), '\0');
  randomBytes(bytes.data(), bytes.size());
  return lowerHex(bytes);
}

}  // namespace kivo
