// Who holds a TCP port: named in the warning of a start that finds its port taken by a program
// that is not Kivo. One twin per platform asks the system; the readings of its answers are
// portable, so both platforms' tests check them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The program listening on port (any local address): "name (process N)", "process N" when only
// the number is known, "" when the system does not tell.
std::string portHolder(int port);

// Linux: the socket inodes of the listeners on port in a /proc/net/tcp (or tcp6) table.
std::vector<uint64_t> listenerInodes(std::string_view procNetTcp, int port);

// Windows: one row of the system's TCP table with its owner (GetExtendedTcpTable).
struct tcpOwnerRow {
  uint32_t state = 0;  // MIB_TCP_STATE: 2 is LISTEN
  int localPort = 0;   // in host order
  uint32_t pid = 0;
};
// The process listening on port, 0 when none is listed. Process 0 is the system's idle process
// and 4 the kernel's own (http.sys holds ports for other programs under it), neither a program
// that can be named.
uint32_t listenerProcess(const std::vector<tcpOwnerRow>& rows, int port);

// "name (process N)" from what the system told.
std::string holderText(std::string_view name, uint64_t pid);

}  // namespace kivo
