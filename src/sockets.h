// The operating system's network, as the server, the discovery beacon and the address list use
// it: TCP and UDP sockets, their readiness waits, sending a range of an open file, the table of
// network interfaces and the reading of address texts. One twin per platform; a socket is carried
// in one integer (a descriptor on Linux, a SOCKET on Windows) so portable code holds it without a
// system header.
#pragma once

#include "osfile.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using osSocket = std::intptr_t;
inline constexpr osSocket kNoSocket = -1;

// ---- TCP ----

// A listening IPv4 socket on ip:port (port 0 picks a free one) that may take over a port still
// in TIME_WAIT, or kNoSocket with the reason in err.
osSocket listenTCP(const std::string& ip, int port, std::string* err);
// The local port of a bound socket; -1 when it cannot be read.
int boundPort(osSocket s);

// How a failed accept should be met: at once again, again after a pause (the process ran out of
// descriptors or memory, which passes), or never (the listener is gone).
enum class acceptFailure { none, retry, backOff, fatal };
// Accepts the next connection and tunes it (no-delay, 4 MiB send and receive buffers; failures of
// those ignored, the defaults serve). kNoSocket on failure, with how to meet it and the system's
// reason.
osSocket tcpKeepTuned(osSocket listener, acceptFailure* why, std::string* reason);
// The peer as "ip:port", or "[ip]:port" for IPv6; empty when unknown.
std::string peerAddress(osSocket s);
// Wakes a thread blocked in tcpKeepTuned on this listener and makes every later accept fail for
// good; the socket still needs closeSocket.
void stopListening(osSocket listener);

// ---- bytes on a connected socket ----

// Until s is readable (data, end of stream or an error to collect); false at the deadline or on
// failure. A default (zero) deadline waits for ever.
bool waitReadable(osSocket s, std::chrono::steady_clock::time_point deadline);
// Up to n bytes: the count, 0 at the end of the stream, -1 on failure.
int64_t receiveSome(osSocket s, char* buf, size_t n);
// All of the pieces, in order, as one gathered stream; false when the connection failed. Never
// raises a signal when the peer has gone.
bool sendAll(osSocket s, const std::string_view* pieces, size_t count);
// Sends up to max bytes of the open file from offset without copying them through the process:
// the count sent, 0 when the file ends there, -1 on failure.
int64_t sendFilePiece(osSocket s, osFile f, int64_t offset, int64_t max);
// Ends our sending (the peer reads the end of the stream); receiving goes on.
void shutdownSending(osSocket s);
// Ends both directions, waking any thread blocked on s.
void shutdownBoth(osSocket s);
void closeSocket(osSocket s);

// ---- UDP (IPv4 addresses in host byte order) ----

// A datagram socket bound to ip:port, or kNoSocket with the system's reason in err.
osSocket udpBind(uint32_t ip, int port, std::string* err);
// An unbound datagram socket allowed to send to broadcast addresses, or kNoSocket with the
// system's reason in err.
osSocket udpBroadcaster(std::string* err);
// Blocks for the next datagram: its size (cut to n), or -1 on failure; fromIp and fromPort say
// who sent it.
int64_t udpReceive(osSocket s, char* buf, size_t n, uint32_t* fromIp, int* fromPort);
bool udpSend(osSocket s, uint32_t ip, int port, std::string_view data);

// ---- interfaces and addresses ----

// One address of an interface as the system lists it, in text form.
struct ifAddr {
  std::string ip;
  std::string mask;  // empty when the system gave none
};

struct ifRecord {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<ifAddr> addrs;
};

// The system's interfaces in its own order, each with its IPv4 and IPv6 addresses in their
// order; empty when the table cannot be read.
std::vector<ifRecord> listInterfaces();

// An IPv4 address in dotted text, in host byte order; false for anything else.
bool ipv4FromText(std::string_view text, uint32_t* out);
// An IPv6 address in any of its text forms, as its 16 bytes; false for anything else.
bool ipv6FromText(std::string_view text, std::array<uint8_t, 16>* out);
