/*
 * Announces this instance on the local IPv4 network over UDP. One detached thread answers each
 * exact "KIVO?" datagram on the discovery port with a JSON beacon. Another broadcasts that same
 * beacon every second to the limited broadcast address and to the directed broadcast of each up,
 * non-loopback interface. Each thread builds its beacon once at start from the identity, name and
 * serving port, so later changes to those are never sent.
 */
#include "discovery.h"

#include "core.h"
#include "log.h"
#include "store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr std::string_view kQuery = "KIVO?";

// Takes the address and port in host order and stores both in network order.
sockaddr_in v4Socket(uint32_t addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// The mask of an IPv4 address: dotted, or the last four bytes of an IPv6 form.
bool parseMask(const std::string& text, uint32_t* out) {
  if (parseIPv4(text, out)) return true;
  in6_addr v6{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  *out = uint32_t(v6.s6_addr[12]) << 24 | uint32_t(v6.s6_addr[13]) << 16 | uint32_t(v6.s6_addr[14]) << 8 |
         v6.s6_addr[15];
  return true;
}

void answerQueries(std::string b) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any = v4Socket(INADDR_ANY, kDiscoveryPort);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    logf("discovery listen: %s", strerror(errno));
    if (fd >= 0) close(fd);
    return;
  }
  char buf[512];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Only a datagram of exactly the query's length and bytes gets an answer, sent back to the
    // sender's address and port. Send errors are ignored.
    if (n != static_cast<ssize_t>(kQuery.size()) || std::string_view(buf, kQuery.size()) != kQuery) continue;
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void sendBeacons(std::string b) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    logf("discovery send: %s", strerror(errno));
    if (fd >= 0) close(fd);
    return;
  }
  for (;;) {
    // The interface list is read again each round, so addresses that appear after start are
    // beaconed within a second.
    for (auto const& to : broadcastAddrs()) {
      uint32_t ip;
      if (!parseIPv4(to.ip, &ip)) continue;
      sockaddr_in sa = v4Socket(ip, to.port);
      sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

std::string beacon() {
  json b = json::object();
  b["id"] = gID;
  b["kivo"] = 1;
  b["name"] = gName;
  b["port"] = kPort;
  return jsonText(b);
}

std::vector<udpAddr> broadcastsOf(const std::vector<ifRecord>& ifs) {
  // The limited broadcast address always comes first, so beacons still go out when no interface
  // qualifies.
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
  // The identity and the name are fixed before this runs. Each task keeps its own copy of the
  // beacon, so nothing it reads is torn down while the process ends around it.
  std::thread(answerQueries, beacon()).detach();
  std::thread(sendBeacons, beacon()).detach();
}
