/*
 * Lets phones find the laptop over UDP. One thread answers each datagram that is exactly "KIVO?"
 * with the beacon, sent back to the asker's address and port. Another thread sends the beacon
 * every second to each broadcast address. Both the beacon and the address list are rebuilt on
 * every round, so a renamed laptop or a newly joined network shows up within a second. Each thread
 * logs and returns at once if its socket can't be made.
 */
#include "api/discovery.h"

#include "platform/addrtext.h"
#include "base/globals.h"
#include "base/log.h"
#include "platform/sockets.h"
#include "base/jsonfile.h"

#include <array>
#include <chrono>
#include <thread>

namespace kivo {

namespace {

constexpr std::string_view kQuery = "KIVO?";

// The mask of an IPv4 address: dotted, or the last four bytes of an IPv6 form.
bool parseMask(const std::string& text, uint32_t* out) {
  if (parseIPv4(text, out)) return true;
  std::array<uint8_t, 16> v6;
  if (!ipv6FromText(text, &v6)) return false;
  *out = uint32_t(v6[12]) << 24 | uint32_t(v6[13]) << 16 | uint32_t(v6[14]) << 8 | v6[15];
  return true;
}

void answerQueries() {
  std::string err;
  osSocket s = udpBind(0, kDiscoveryPort, &err);
  if (s == kNoSocket) {
    logLine("discovery listen: %s", err.c_str());
    return;
  }
  char buf[512];
  for (;;) {
    uint32_t fromIp = 0;
    int fromPort = 0;
    int64_t n = udpReceive(s, buf, sizeof buf, &fromIp, &fromPort);
    // Any other datagram, including a longer one that starts with "KIVO?", gets no answer.
    if (n != static_cast<int64_t>(kQuery.size()) || std::string_view(buf, kQuery.size()) != kQuery) continue;
    udpSend(s, fromIp, fromPort, beacon());
  }
}

void sendBeacons() {
  std::string err;
  osSocket s = udpBroadcaster(&err);
  if (s == kNoSocket) {
    logLine("discovery send: %s", err.c_str());
    return;
  }
  for (;;) {
    std::string b = beacon();
    for (auto const& to : broadcastAddrs()) {
      uint32_t ip;
      if (!parseIPv4(to.ip, &ip)) continue;
      udpSend(s, ip, to.port, b);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

std::string beacon() {
  json b = json::object();
  b["id"] = gID;
  b["kivo"] = 1;
  b["name"] = laptopName();
  b["port"] = kPort;
  return jsonText(b);
}

std::vector<udpAddr> broadcastsOf(const std::vector<ifRecord>& ifs) {
  std::vector<udpAddr> out{{"255.255.255.255", kDiscoveryPort}};
  for (auto const& i : ifs) {
    if (!i.up || i.loopback) continue;
    for (auto const& a : i.addrs) {
      uint32_t ip, mask;
      if (a.mask.empty() || !parseIPv4(a.ip, &ip) || !parseMask(a.mask, &mask)) continue;
      if ((ip >> 16) == 0xA9FE) continue;
      out.push_back({ipv4Text(ip | ~mask), kDiscoveryPort});
    }
  }
  return out;
}

std::vector<udpAddr> broadcastAddrs() { return broadcastsOf(listInterfaces()); }

void startDiscovery() {
  // The identity is fixed before this runs; the name can change in the settings, so each beacon
  // is made as it goes out.
  std::thread(answerQueries).detach();
  std::thread(sendBeacons).detach();
}

}  // namespace kivo
