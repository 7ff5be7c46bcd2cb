/*
 * Request checks and reply helpers for the handlers: the key test, the loopback test behind
 * isHost, JSON replies and random hex strings.
 */
#include "reply.h"

#include "core.h"
#include "crypto.h"
#include "sockets.h"

#include <algorithm>
#include <array>

bool authed(const request& r) {
  std::string k = query(r, "k");
  if (k.empty()) k = cookie(r, "kivo");
  // The key comes from the "k" query parameter, or else from the "kivo" cookie; a length that
  // differs from gKey fails at once.
  if (k.empty() || k.size() != gKey.size()) return false;
  unsigned char diff = 0;
  // ORing each byte's XOR compares every byte instead of stopping at the first difference; diff
  // stays zero only when all bytes match.
  for (size_t i = 0; i < k.size(); ++i) diff |= static_cast<unsigned char>(k[i] ^ gKey[i]);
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
  uint32_t v4;
  if (ipv4FromText(host, &v4)) return (v4 >> 24) == 127;
  std::array<uint8_t, 16> v6;
  if (!ipv6FromText(host, &v6)) return false;
  // ::1, or 127.x.x.x in its IPv4-mapped form (::ffff:127.x.x.x)
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (v6 == kLoopback6) return true;
  return std::equal(kMapped, kMapped + 12, v6.begin()) && v6[12] == 127;
}

bool isHost(const request& r) { return isLoopbackPeer(r.remoteAddr); }

namespace {

void writeJSONText(response& w, std::string text) {
  setHeader(w, "Content-Type", "application/json");
  setHeader(w, "Cache-Control", "no-store");
  text += '\n';
  write(w, text);
}

}  // namespace

void writeJSON(response& w, const json& v) { writeJSONText(w, jsonText(v)); }
void writeJSON(response& w, const ojson& v) { writeJSONText(w, jsonText(v)); }

std::string randHex(int n) {
  std::string bytes(static_cast<size_t>(n), '\0');
  randomBytes(bytes.data(), bytes.size());
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // Each byte gives two characters, high nibble first, so n bytes make 2n characters and 0xa7
    // becomes "a7".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}
