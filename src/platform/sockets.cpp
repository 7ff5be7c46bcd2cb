/*
 * Builds the portable half of the socket layer on the per-platform calls. Listen addresses are
 * checked and failures worded here, and addresses read from the system are turned into text. The
 * blocking and non-blocking receive and send entry points map onto receiveOn and sendGathered with
 * wait set to match. sendAll feeds pieces in batches of at most kGatherMost, and dropSent trims
 * what each gathered send took, until every byte is out or a send fails.
 */
#include "platform/sockets.h"

#include "platform/addrtext.h"
#include "platform/socketcalls.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kivo {

// ---- TCP ----

osSocket listenTCP(const std::string& ip, int port, std::string* err, bool* denied) {
  uint32_t v4 = 0;
  // Text that ipv4FromText rejects fails before any socket is made, so err names the address
  // instead of a system reason.
  if (!ipv4FromText(ip, &v4)) {
    if (err) *err = "bad listen address " + ip;
    return kNoSocket;
  }
  bool atSocket = false, refused = false;
  std::string reason;
  osSocket s = openListener(v4, port, &atSocket, &refused, &reason);
  // denied is written on success too, as false; it is true only when no socket came back and the
  // system refused the port.
  if (denied) *denied = s == kNoSocket && refused;
  if (s == kNoSocket && err)
    *err = atSocket ? "socket: " + reason : "listen tcp " + ip + ":" + std::to_string(port) + ": " + reason;
  return s;
}

std::string portTakenText(int port, bool denied) {
  std::string p = std::to_string(port);
  if (!denied) return "Port " + p + " is being used by another program.";
  return "Port " + p + " is reserved by the system, so Kivo can't use it. To see the reserved ports, run: " +
         kReservedPortsCommand;
}

int boundPort(osSocket s) {
  rawEndpoint e;
  return endpointOf(s, false, &e) ? e.port : -1;
}

std::string peerAddress(osSocket s) {
  rawEndpoint e;
  if (!endpointOf(s, true, &e)) return "";
  return endpointText(addressText(e.v6, e.bytes), e.port);
}

std::string addressText(bool v6, const uint8_t* bytes) {
  if (!v6) {
    // The four network-order bytes are joined most significant first, so 192, 168, 1, 5 give
    // 0xC0A80105.
    return ipv4Text(uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3]);
  }
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), bytes, a.size());
  return ipv6Text(a);
}

// ---- bytes on a connected socket ----

bool pollMillis(std::chrono::steady_clock::time_point deadline, int* ms) {
  *ms = -1;
  // A default time point means no deadline: ms stays -1, so the poll waits for ever.
  if (deadline == std::chrono::steady_clock::time_point{}) return true;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // No time left counts as passed; otherwise the wait is capped at 2^30 ms so it fits an int.
  if (left <= 0) return false;
  *ms = static_cast<int>(std::min<long long>(left, 1 << 30));
  return true;
}

int64_t receiveSome(osSocket s, char* buf, size_t n) { return receiveOn(s, buf, n, true); }

int64_t receiveNow(osSocket s, char* buf, size_t n) { return receiveOn(s, buf, n, false); }

int64_t sendNow(osSocket s, std::string_view data) { return sendGathered(s, &data, 1, false); }

int64_t sendSomeNow(osSocket s, const std::string_view* pieces, size_t count) {
  return sendGathered(s, pieces, count, false);
}

bool sendAll(osSocket s, const std::string_view* pieces, size_t count) {
  while (count > 0) {
    // The views are copied into a local batch because dropSent trims them in place and the
    // caller's pieces are const.
    std::string_view batch[kGatherMost];
    size_t left = std::min(count, kGatherMost);
    std::copy(pieces, pieces + left, batch);
    pieces += left;
    count -= left;
    std::string_view* at = batch;
    while (left > 0) {
      int64_t k = sendGathered(s, at, left, true);
      if (k < 0) return false;
      size_t done = dropSent(at, left, static_cast<size_t>(k));
      at += done;
      left -= done;
    }
  }
  return true;
}

size_t dropSent(std::string_view* pieces, size_t count, size_t sent) {
  // Whole pieces the count covers are skipped, empty ones included, and the rest is cut from the
  // next piece: sizes 3 and 5 with sent 4 give index 1 with 4 bytes left in the second, and sent 8
  // gives 2.
  size_t first = 0;
  while (first < count && sent >= pieces[first].size()) sent -= pieces[first++].size();
  if (first < count) pieces[first].remove_prefix(sent);
  return first;
}

}  // namespace kivo
