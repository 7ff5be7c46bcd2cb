/*
 * Turns system answers into the holder of a port. On Linux it parses /proc/net/tcp text for the
 * inodes of listening sockets; on Windows it picks the listening process from TCP rows; it then
 * formats the result.
 */
#include "platform/portholder.h"

#include <charconv>
#include <sstream>

namespace kivo {

std::vector<uint64_t> listenerInodes(std::string_view procNetTcp, int port) {
  std::vector<uint64_t> out;
  std::istringstream in{std::string(procNetTcp)};
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (st != "0A") continue;  // TCP_LISTEN
    // local_address is hex address, a colon, then a hex port; the port follows the last colon.
    // Example: 0100007F:1F90 parses as port 8080.
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned p = 0;
    auto r = std::from_chars(local.data() + colon + 1, local.data() + local.size(), p, 16);
    if (r.ec != std::errc() || static_cast<int>(p) != port) continue;
    uint64_t ino = 0;
    auto ri = std::from_chars(inode.data(), inode.data() + inode.size(), ino);
    // A zero or unparsable inode is left out.
    if (ri.ec == std::errc() && ino != 0) out.push_back(ino);
  }
  return out;
}

uint32_t listenerProcess(const std::vector<tcpOwnerRow>& rows, int port) {
  constexpr uint32_t kListen = 2;
  for (const auto& r : rows) {
    if (r.state == kListen && r.localPort == port && r.pid > 4) return r.pid;
  }
  return 0;
}

std::string holderText(std::string_view name, uint64_t pid) {
  std::string n = "process " + std::to_string(pid);
  // Example: pid 42 with an empty name gives "process 42", and with name "kivo" gives "kivo
  // (process 42)".
  return name.empty() ? n : std::string(name) + " (" + n + ")";
}

}  // namespace kivo
