/*
 * Wraps Linux sockets behind the portable osSocket handle: IPv4 TCP listeners and accepted
 * connections, byte transfer that can block or not, an epoll readiness set with an eventfd that
 * wakes its waiter, UDP sockets, and the interface list. Every descriptor here is opened
 * close-on-exec. The loops that wait retry calls cut short by a signal, and calls that do not wait
 * report kWouldBlock instead of an error. The readiness set watches each socket one-shot, so after
 * a key is reported the socket stays silent until readyArm renews its watch.
 */
#include "platform/sockets.h"

#include "platform/socketcalls.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo {

namespace {

// osSocket holds the descriptor number; the cast hands it back as the int the system calls take.
int fdOf(osSocket s) { return static_cast<int>(s); }

sockaddr_in v4Socket(uint32_t ip, int port) { return v4Sockaddr<sockaddr_in>(AF_INET, ip, port); }

// The address of sa read as family: a mask entry's own family field is not always filled in.
std::string sockText(const sockaddr* sa, int family) {
  // family decides whether sa is read as sockaddr_in or sockaddr_in6, and addressText formats the
  // bytes for that family.
  rawEndpoint e;
  readSockaddr<sockaddr_in, sockaddr_in6>(sa, family, AF_INET, AF_INET6, &e);
  return addressText(e.v6, e.bytes);
}

}  // namespace

// ---- TCP ----

// An ordinary program may bind only from this port up; an access error on a higher port comes from
// a security module, which the same question does not show.
const char* const kReservedPortsCommand = "sysctl net.ipv4.ip_unprivileged_port_start";

// On failure this returns kNoSocket. *atSocket tells whether the socket itself could not be made,
// in which case *denied is left untouched, or bind or listen failed. *denied is true only for
// EACCES.
osSocket openListener(uint32_t ip, int port, bool* atSocket, bool* denied, std::string* reason) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *atSocket = true;
    *reason = strerror(errno);
    return kNoSocket;
  }
  int one = 1;
  // SO_REUSEADDR lets a new start bind the port while connections of an earlier one still sit in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = v4Socket(ip, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    *atSocket = false;
    *denied = errno == EACCES;
    *reason = strerror(errno);
    // The descriptor is closed only after errno has been read, since close may change errno.
    close(fd);
    return kNoSocket;
  }
  return fd;
}

// Fills out with the local address when peer is false and the remote one when it is true. False
// when the system call fails, for example on a socket that is not connected.
bool endpointOf(osSocket s, bool peer, rawEndpoint* out) {
  // sockaddr_storage is large enough for either family, so one buffer serves IPv4 and IPv6.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? getpeername(fdOf(s), sa, &len) : getsockname(fdOf(s), sa, &len)) != 0) return false;
  return readSockaddr<sockaddr_in, sockaddr_in6>(&ss, ss.ss_family, AF_INET, AF_INET6, out);
}

osSocket acceptConnection(osSocket listener, acceptFailure* why, std::string* reason) {
  // accept4 sets close-on-exec together with the accept, so a process started at that moment
  // cannot inherit the connection. The peer's address is not asked for here; endpointOf reads it
  // when needed.
  int fd = accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    int one = 1;
    // TCP_NODELAY sends small replies at once instead of holding them for Nagle's algorithm.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (why) *why = acceptFailure::none;
    return fd;
  }
  // errno is saved first so that both the classification and strerror see the accept's own error.
  int e = errno;
  acceptFailure f = acceptFailure::fatal;
  // A signal or a client that left while queued concerns only this attempt, so the caller may try
  // again at once. Running out of descriptors or memory, or a protocol or permission error on one
  // connection, calls for a pause. Anything else counts as fatal.
  if (e == EINTR || e == ECONNABORTED)
    f = acceptFailure::retry;
  else if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO || e == EPERM)
    f = acceptFailure::backOff;
  if (why) *why = f;
  if (reason) *reason = strerror(e);
  return kNoSocket;
}

// Returns the open-file limit now in force, or 0 when it cannot be read. The soft limit is only
// ever raised, toward want and no higher than the hard limit. Example: soft 1024, hard 4096, want
// 10000 sets 4096 and returns 4096. An unlimited soft limit reports want.
size_t raiseDescriptorLimit(size_t want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rlimit up = rl;
    up.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, rl.rlim_max);
    // If setrlimit fails, the old limit stays and is the one returned.
    if (setrlimit(RLIMIT_NOFILE, &up) == 0) rl = up;
  }
  return rl.rlim_cur == RLIM_INFINITY ? want : static_cast<size_t>(rl.rlim_cur);
}

// shutdown rather than close: a thread blocked in accept on this listener wakes, while the
// descriptor stays valid until closeSocket.
void stopListening(osSocket listener) { shutdown(fdOf(listener), SHUT_RDWR); }

// ---- bytes on a connected socket ----

bool waitReadable(osSocket s, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int ms;
    // When pollMillis fails, the socket counts as not readable.
    if (!pollMillis(deadline, &ms)) return false;
    pollfd p{fdOf(s), POLLIN, 0};
    int n = poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    // After EINTR the loop asks pollMillis again from the same deadline, so repeated signals do
    // not stretch the total wait.
    if (errno != EINTR) return false;
  }
}

// Returns the bytes read, 0 once the peer has closed its side, kWouldBlock when not waiting and
// nothing is there, and -1 on any other error. MSG_DONTWAIT affects only this call, never the
// socket's mode.
int64_t receiveOn(osSocket s, char* buf, size_t n, bool wait) {
  for (;;) {
    ssize_t k = recv(fdOf(s), buf, n, wait ? 0 : MSG_DONTWAIT);
    if (k >= 0) return k;
    // a blocking receive past the stall limit fails with EAGAIN as well
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
    if (errno != EINTR) return -1;
  }
}

void setStallLimit(osSocket s, std::chrono::milliseconds limit) {
  // Negative limits count as 0, which for SO_RCVTIMEO and SO_SNDTIMEO means no limit. Example:
  // 2500 ms becomes tv_sec 2 and tv_usec 500000.
  long long ms = std::max<long long>(0, limit.count());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(fdOf(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fdOf(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends at most kGatherMost pieces in one sendmsg. The byte count returned may end inside a piece,
// and later pieces are left for the caller. MSG_NOSIGNAL turns a closed peer into an error return
// instead of SIGPIPE.
int64_t sendGathered(osSocket s, const std::string_view* pieces, size_t count, bool wait) {
  iovec vec[kGatherMost];
  size_t cnt = std::min(count, kGatherMost);
  // iovec takes a non-const pointer, but sendmsg only reads the bytes.
  for (size_t i = 0; i < cnt; ++i) vec[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  msghdr m{};
  m.msg_iov = vec;
  m.msg_iovlen = cnt;
  for (;;) {
    ssize_t k = sendmsg(fdOf(s), &m, (wait ? 0 : MSG_DONTWAIT) | MSG_NOSIGNAL);
    if (k >= 0) return k;
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
    if (errno != EINTR) return -1;
  }
}

// Sends up to max bytes of f starting at offset. sendfile advances only a local copy of the
// offset, so the caller moves its own offset by the count returned.
int64_t sendFilePiece(osSocket s, osFile f, int64_t offset, int64_t max) {
  if (max <= 0) return 0;
  for (;;) {
    off_t off = offset;
    ssize_t k = ::sendfile(fdOf(s), static_cast<int>(f), &off, static_cast<size_t>(max));
    if (k >= 0) return k;
    if (errno != EINTR) return -1;
  }
}

void holdPartialSegments(osSocket s, bool hold) {
  int on = hold ? 1 : 0;
  // While TCP_CORK is held, partial segments are kept back, so separately written headers and file
  // data leave in full segments. Releasing it sends what is left.
  setsockopt(fdOf(s), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

void shutdownSending(osSocket s) { shutdown(fdOf(s), SHUT_WR); }
void shutdownBoth(osSocket s) { shutdown(fdOf(s), SHUT_RDWR); }
void dropUnsentOnClose(osSocket s) {
  // Linger on with a zero timeout makes close discard unsent data and reset the connection instead
  // of closing it gracefully.
  linger lg{1, 0};
  setsockopt(fdOf(s), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}
void closeSocket(osSocket s) { close(fdOf(s)); }

// ---- readiness set ----

namespace {
// The key of the wake-up descriptor's own watch; sockets' keys never reach it.
constexpr uint64_t kWakeKey = ~uint64_t{0};
}  // namespace

// On failure, whatever was opened is closed again, err gets the reason, and rs comes back as
// default-constructed.
osReadySet readySetOpen(std::string* err) {
  osReadySet rs;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  // The eventfd is tried only when epoll succeeded, so errno belongs to whichever call failed.
  int ev = ep < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep < 0 || ev < 0) {
    if (err) *err = strerror(errno);
    if (ep >= 0) close(ep);
    return rs;
  }
  rs.poll = ep;
  rs.wake = ev;
  epoll_event e{};
  // The wake watch is one-shot as well; readyWaitMany renews it each time it fires.
  e.events = EPOLLIN | EPOLLONESHOT;
  e.data.u64 = kWakeKey;
  epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e);
  return rs;
}

void readySetClose(osReadySet& rs) {
  if (rs.poll >= 0) close(static_cast<int>(rs.poll));
  if (rs.wake >= 0) close(static_cast<int>(rs.wake));
  rs = {};
}

bool readyArm(const osReadySet& rs, osSocket s, uint64_t key) {
  epoll_event e{};
  // EPOLLRDHUP reports a peer's half-close as readiness, so a closing connection is handed back
  // and its read returns 0. EPOLLONESHOT disables the watch after one report until readyArm runs
  // again.
  e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  e.data.u64 = key;
  int ep = static_cast<int>(rs.poll);
  // most arms renew a watch that already exists; the first one adds it
  if (epoll_ctl(ep, EPOLL_CTL_MOD, fdOf(s), &e) == 0) return true;
  // ENOENT means the socket is not in the set yet; any other error fails the arm.
  return errno == ENOENT && epoll_ctl(ep, EPOLL_CTL_ADD, fdOf(s), &e) == 0;
}

void readyForget(const osReadySet& rs, osSocket s) {
  epoll_ctl(static_cast<int>(rs.poll), EPOLL_CTL_DEL, fdOf(s), nullptr);
}

// Waits up to timeout and writes the keys of ready sockets into keys, at most min(max, 64) of
// them, returning how many. A negative timeout waits forever, and long ones are capped at 2^30 ms.
// A wake-up adds no key, so a wake alone returns 0.
size_t readyWaitMany(const osReadySet& rs, std::chrono::milliseconds timeout, uint64_t* keys, size_t max) {
  constexpr size_t kMost = 64;
  epoll_event ev[kMost];
  int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
  int n = epoll_wait(static_cast<int>(rs.poll), ev, static_cast<int>(std::min(max, kMost)), ms);
  size_t got = 0;
  for (int i = 0; i < n; ++i) {
    if (ev[i].data.u64 != kWakeKey) {
      keys[got++] = ev[i].data.u64;
      continue;
    }
    uint64_t v;
    // The eventfd is non-blocking, so this drain stops once the counter is empty instead of
    // hanging.
    while (read(static_cast<int>(rs.wake), &v, sizeof v) > 0) {
    }
    epoll_event re{};
    re.events = EPOLLIN | EPOLLONESHOT;
    re.data.u64 = kWakeKey;
    epoll_ctl(static_cast<int>(rs.poll), EPOLL_CTL_MOD, static_cast<int>(rs.wake), &re);
  }
  return got;
}

void readyWake(const osReadySet& rs) {
  uint64_t one = 1;
  // Adding 1 makes the eventfd readable, and several wakes before the waiter runs merge into one
  // report.
  ssize_t k = write(static_cast<int>(rs.wake), &one, sizeof one);
  (void)k;
}

// ---- UDP ----

osSocket udpBind(uint32_t ip, int port, std::string* err) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = v4Socket(ip, port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (err) *err = strerror(errno);
    if (fd >= 0) close(fd);
    return kNoSocket;
  }
  return fd;
}

osSocket udpBroadcaster(std::string* err) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    if (err) *err = strerror(errno);
    if (fd >= 0) close(fd);
    return kNoSocket;
  }
  return fd;
}

// Blocks until a datagram arrives. The sender's address and port come back in host byte order.
int64_t udpReceive(osSocket s, char* buf, size_t n, uint32_t* fromIp, int* fromPort) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t k = recvfrom(fdOf(s), buf, n, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (k < 0) return -1;
  if (fromIp) *fromIp = ntohl(from.sin_addr.s_addr);
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return k;
}

bool udpSend(osSocket s, uint32_t ip, int port, std::string_view data) {
  sockaddr_in to = v4Socket(ip, port);
  // True means the system took the datagram, not that it arrived.
  return sendto(fdOf(s), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
}

// ---- interfaces and addresses ----

std::vector<ifRecord> listInterfaces() {
  // An interface with no usable address is still listed. Only IPv4 and IPv6 addresses are kept,
  // and an entry whose address cannot be formatted is skipped.
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return {};
  std::vector<ifRecord> out;
  // The system gives one entry per address; the first entry of each interface fixes its place.
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const ifRecord& r) { return r.name == a->ifa_name; });
    if (it == out.end()) {
      // Up and loopback come from the interface's first entry only.
      out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      it = out.end() - 1;
    }
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    ifAddr ad;
    ad.ip = sockText(a->ifa_addr, family);
    if (ad.ip.empty()) continue;
    if (a->ifa_netmask) ad.mask = sockText(a->ifa_netmask, family);
    it->addrs.push_back(std::move(ad));
  }
  // The names were copied into strings above, so the list can be freed here.
  freeifaddrs(head);
  return out;
}

bool systemAddressFromText(bool v6, const std::string& text, uint8_t* out) {
  // out must hold 4 bytes for IPv4 or 16 for IPv6. inet_pton returns 1 only for text that is a
  // valid address of that family.
  return inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), out) == 1;
}

}  // namespace kivo
