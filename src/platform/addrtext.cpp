/*
 * Turns IPv4 and IPv6 addresses into text and back. ipv6Text reads the 16 bytes as eight
 * big-endian groups, writes the longest zero run as "::" and hands a mapped address's last four
 * bytes to ipv4Text. Parsing refuses text holding a NUL and assembles IPv4 bytes most significant
 * first.
 */
#include "platform/addrtext.h"

#include "platform/sockets.h"  // systemAddressFromText

#include <cstdio>

namespace kivo {

std::string ipv4Text(uint32_t ip) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return buf;
}

std::string ipv6Text(const std::array<uint8_t, 16>& a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  int groups = mapped ? 6 : 8;
  // Only a run longer than bestLen replaces it, so a single zero group is never compressed and the
  // first of equal runs wins; for ::1 the run at 0 has length 7.
  int best = -1, bestLen = 1;  // a lone zero group stays as it is
  for (int i = 0; i < groups;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < groups && g[j] == 0) ++j;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < groups;) {
    if (i == best) {
      out += "::";
      i += bestLen;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
    ++i;
  }
  if (mapped) {
    if (out.back() != ':') out += ':';
    out += ipv4Text(static_cast<uint32_t>(a[12]) << 24 | a[13] << 16 | a[14] << 8 | a[15]);
  }
  return out;
}

std::string endpointText(const std::string& ip, int port) {
  // A colon can only come from IPv6 text, which needs brackets so the port stays readable.
  std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
  return host + ":" + std::to_string(port);
}

// The system reads a C string: a NUL inside would cut the text short and pass what is not there.
bool ipv4FromText(std::string_view text, uint32_t* out) {
  uint8_t b[4];
  if (text.find('\0') != std::string_view::npos || !systemAddressFromText(false, std::string(text), b)) return false;
  *out = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  return true;
}

bool ipv6FromText(std::string_view text, std::array<uint8_t, 16>* out) {
  return text.find('\0') == std::string_view::npos && systemAddressFromText(true, std::string(text), out->data());
}

}  // namespace kivo
