// The operating system's network, as the server, the discovery beacon and the address list use
// it: TCP and UDP sockets, their readiness waits, sending a range of an open file, the table of
// network interfaces and the reading of address texts. One twin per platform; a socket is carried
// in one integer (a descriptor on Linux, a SOCKET on Windows) so portable code holds it without a
// system header.
#pragma once

#include "platform/osfile.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

using osSocket = std::intptr_t;
inline constexpr osSocket kNoSocket = -1;

// ---- TCP ----

// A listening IPv4 socket on ip:port (port 0 picks a free one) that may take over a port still
// in TIME_WAIT, or kNoSocket with the reason in err.
// denied, when given, tells whether the system refused the port itself rather than another holder.
osSocket listenTCP(const std::string& ip, int port, std::string* err, bool* denied = nullptr);
// What the user reads when the port cannot be had and nothing there answers as Kivo. Windows
// answers a bind in a range it reserved (Hyper-V, WSL and Docker reserve ranges at boot) with an
// access error while no program listens there, so "used by another program" would send the
// user looking for a program that does not exist.
std::string portTakenText(int port, bool denied);
// The local port of a bound socket; -1 when it cannot be read.
int boundPort(osSocket s);

// How a failed accept should be met: at once again, again after a pause (the process ran out of
// descriptors or memory, which passes), or never (the listener is gone).
enum class acceptFailure { none, retry, backOff, fatal };
// Accepts the next connection and tunes it (no-delay; failures ignored, the defaults serve). The
// kernel sizes the socket buffers itself. kNoSocket on failure, with how to meet it and the
// system's reason.
osSocket acceptConnection(osSocket listener, acceptFailure* why, std::string* reason);
// Lets the process hold at least want descriptors when the system allows it (the soft limit
// rises toward the hard one). Returns how many it may hold.
size_t raiseDescriptorLimit(size_t want);
// The peer as "ip:port", or "[ip]:port" for IPv6; empty when unknown.
std::string peerAddress(osSocket s);
// Wakes a thread blocked in acceptConnection on this listener and makes every later accept fail for
// good; the socket still needs closeSocket.
void stopListening(osSocket listener);

// ---- bytes on a connected socket ----

// Until s is readable (data, end of stream or an error to collect); false at the deadline or on
// failure. A default (zero) deadline waits for ever.
bool waitReadable(osSocket s, std::chrono::steady_clock::time_point deadline);
// What a poll that waits for deadline is given (written once, for both twins): -1 for the default
// (zero) deadline, else the milliseconds left, at most 2^30; false once the deadline has passed.
bool pollMillis(std::chrono::steady_clock::time_point deadline, int* ms);
// Up to n bytes: the count, 0 at the end of the stream, -1 on failure (a stall limit that passed
// with nothing received is a failure).
int64_t receiveSome(osSocket s, char* buf, size_t n);
// What receiveNow and sendNow return when they would have to wait.
inline constexpr int64_t kWouldBlock = -2;
// Up to n bytes already received, never waiting: the count, 0 at the end of the stream, -1 on
// failure, kWouldBlock when nothing is there yet.
int64_t receiveNow(osSocket s, char* buf, size_t n);
// As much of data as fits without waiting: the count, -1 on failure, kWouldBlock when nothing fits.
// Never raises a signal when the peer has gone.
int64_t sendNow(osSocket s, std::string_view data);
// Blocking receives and sends on s fail once they have moved no byte for limit (zero: never).
void setStallLimit(osSocket s, std::chrono::milliseconds limit);
// All of the pieces, in order, as one gathered stream; false when the connection failed. Never
// raises a signal when the peer has gone.
bool sendAll(osSocket s, const std::string_view* pieces, size_t count);
// As much of the pieces, in order, as the socket takes without waiting: the count, -1 on failure,
// kWouldBlock when nothing fits. Never raises a signal when the peer has gone.
int64_t sendSomeNow(osSocket s, const std::string_view* pieces, size_t count);
// After a gathered send that took sent bytes of the pieces: drops what went out (the partly sent
// piece keeps its rest) and returns the index of the first piece with bytes left, count when none.
size_t dropSent(std::string_view* pieces, size_t count, size_t sent);
// Sends up to max bytes of the open file from offset without copying them through the process:
// the count sent, 0 when the file ends there, -1 on failure.
int64_t sendFilePiece(osSocket s, osFile f, int64_t offset, int64_t max);
// With hold on, the socket keeps back segments it could not fill, so that a head sent just before
// a file's bytes shares their first segment; turning it off sends what it kept. Systems without
// such a switch send as they always do.
void holdPartialSegments(osSocket s, bool hold);
// Ends our sending (the peer reads the end of the stream); receiving goes on.
void shutdownSending(osSocket s);
// Ends both directions, waking any thread blocked on s.
void shutdownBoth(osSocket s);
// Makes the coming close drop what the socket still holds unsent (the peer sees a reset): a send
// that was stopped must not go on from the buffers, which hold seconds of a slow link.
void dropUnsentOnClose(osSocket s);
void closeSocket(osSocket s);

// ---- readiness set ----

// Many sockets waiting to become readable, watched together by any number of threads. Each
// watch reports once: a socket reported is not watched again until armed again, so exactly one
// waiting thread learns of it.
struct osReadySet {
  std::intptr_t poll = -1;
  std::intptr_t wake = -1;
};
// A new set, or one with poll == -1 with the system's reason in err.
osReadySet readySetOpen(std::string* err);
void readySetClose(osReadySet& rs);
// Watches s once for readability (or its end or failure), reported with key. False on failure.
bool readyArm(const osReadySet& rs, osSocket s, uint64_t key);
// Stops watching s (closing it does so as well).
void readyForget(const osReadySet& rs, osSocket s);
// Waits up to timeout (negative: for ever) for reports and takes up to max of them at once.
// Returns how many keys it stored; 0 at the timeout, on a wake-up or on failure.
size_t readyWaitMany(const osReadySet& rs, std::chrono::milliseconds timeout, uint64_t* keys, size_t max);
// Makes one waiting thread (or the next to wait) return from readyWaitMany.
void readyWake(const osReadySet& rs);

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

// The system's own reading of an address's text (no NUL inside) into its bytes in network order:
// 4 of them, or 16 when v6. False when it is no address of that family.
bool systemAddressFromText(bool v6, const std::string& text, uint8_t* out);

}  // namespace kivo
