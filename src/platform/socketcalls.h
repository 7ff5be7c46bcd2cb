// The system calls under sockets.h, one twin of them per platform (linux/sockets.cpp,
// windows/sockets.cpp). The portable sockets.cpp builds on them what is the same on both systems:
// the checks, the messages, the bookkeeping of partial sends and the text of addresses. Only the
// sockets files include this.
#pragma once

#include "platform/sockets.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kivo {

// An address as the system reports it: 4 bytes (IPv4) or 16 in network order, and a port.
struct rawEndpoint {
  bool v6 = false;
  uint8_t bytes[16] = {};
  int port = 0;
};

// The most pieces one gathered send takes.
inline constexpr size_t kGatherMost = 8;

// A TCP socket bound to ip (host byte order):port and listening, that may take over a port still
// in TIME_WAIT where the system allows it safely. kNoSocket on failure, with the system's reason
// and whether the socket could not even be made (atSocket) or not bound and listening, and whether
// the system refused the port itself (denied: an access error, not a holder).
osSocket openListener(uint32_t ip, int port, bool* atSocket, bool* denied, std::string* reason);
// The command that lists the ports the system keeps from programs like this one.
extern const char* const kReservedPortsCommand;
// The local (peer false) or remote end of s; false when unknown or neither IPv4 nor IPv6.
bool endpointOf(osSocket s, bool peer, rawEndpoint* out);
// Up to n bytes: the count, 0 at the end of the stream, -1 on failure. With wait false, never
// waiting: kWouldBlock when nothing is there yet.
int64_t receiveOn(osSocket s, char* buf, size_t n, bool wait);
// One gathered send of the first kGatherMost pieces at most, never raising a signal when the peer
// has gone: the count sent, -1 on failure. With wait false only what fits at once, kWouldBlock
// when nothing does.
int64_t sendGathered(osSocket s, const std::string_view* pieces, size_t count, bool wait);

// The text of an address given as its bytes in network order: 4 of them, or 16 when v6.
std::string addressText(bool v6, const uint8_t* bytes);

// The socket addresses below are read and made through the system's own structures, passed in by
// the twin: their fields have the same names and byte orders (network order) on both systems.

// An IPv4 socket address for ip (host byte order):port, in the system's own structure.
template <class sockaddrV4>
sockaddrV4 v4Sockaddr(int familyV4, uint32_t ip, int port) {
  sockaddrV4 sa{};
  sa.sin_family = static_cast<decltype(sa.sin_family)>(familyV4);
  const uint8_t addr[4] = {static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 8),
                           static_cast<uint8_t>(ip)};
  const uint8_t portBytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  std::memcpy(&sa.sin_addr, addr, sizeof addr);
  std::memcpy(&sa.sin_port, portBytes, sizeof portBytes);
  return sa;
}

// Reads an IPv4 or IPv6 socket address through the system's own structures, which the twin passes
// in with its family numbers. False for any other family.
template <class sockaddrV4, class sockaddrV6>
bool readSockaddr(const void* sa, int family, int familyV4, int familyV6, rawEndpoint* out) {
  auto portOf = [](const void* p) {
    auto* b = static_cast<const uint8_t*>(p);
    return b[0] << 8 | b[1];
  };
  if (family == familyV4) {
    auto* a = static_cast<const sockaddrV4*>(sa);
    out->v6 = false;
    std::memcpy(out->bytes, &a->sin_addr, 4);
    out->port = portOf(&a->sin_port);
    return true;
  }
  if (family == familyV6) {
    auto* a = static_cast<const sockaddrV6*>(sa);
    out->v6 = true;
    std::memcpy(out->bytes, &a->sin6_addr, 16);
    out->port = portOf(&a->sin6_port);
    return true;
  }
  return false;
}

}  // namespace kivo
