// The discovery beacon: answered to "KIVO?" on UDP and broadcast every second, so that phones
// find the laptop without typing an address.
#pragma once

#include "api/nets.h"

#include <string>
#include <vector>

namespace kivo {

inline constexpr int kDiscoveryPort = 47821;

struct udpAddr {
  std::string ip;
  int port = 0;
  bool operator==(const udpAddr&) const = default;
};

// The beacon: compact JSON of the identity, the laptop name and the service port.
std::string beacon();
// Where each beacon goes: the limited broadcast, then the directed broadcast of every IPv4
// address with a mask on an interface that is up and not loopback, in the system's order.
std::vector<udpAddr> broadcastsOf(const std::vector<ifRecord>& ifs);
std::vector<udpAddr> broadcastAddrs();
// Starts the listener and the sender, each on a thread of its own for the life of the process.
void startDiscovery();

}  // namespace kivo
