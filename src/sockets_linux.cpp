/*
 * Linux side of the socket layer, built on BSD sockets, poll, sendmsg, sendfile and getifaddrs. An
 * osSocket is the descriptor itself, cast back by fdOf, and every socket is opened close-on-exec.
 * waitReadable, receiveSome, sendAll and sendFilePiece retry a call interrupted by a signal
 * (EINTR), so their callers see only real failures. Addresses cross this layer as host-order
 * integers or as text, converted at the edge by v4Socket, addrText and fromText.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The size requested for both the send buffer and the receive buffer of each accepted connection;
// the kernel may set a different size.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

int fdOf(osSocket s) { return static_cast<int>(s); }

// ip and port arrive in host byte order and are turned into network order here.
sockaddr_in v4Socket(uint32_t ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

std::string addrText(int family, const void* raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, raw, buf, sizeof buf)) return "";
  return buf;
}

// The address of sa read as family: a mask entry's own family field is not always filled in.
std::string sockText(const sockaddr* sa, int family) {
  if (family == AF_INET) return addrText(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  return addrText(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

// inet_pton reads a C string: a NUL inside would cut the text short and pass what is not there.
bool fromText(int family, std::string_view text, void* out) {
  if (text.find('\0') != std::string_view::npos) return false;
  // The copy supplies the terminating NUL that a string_view does not promise.
  std::string s(text);
  return inet_pton(family, s.c_str(), out) == 1;
}

}  // namespace

// ---- TCP ----

osSocket listenTCP(const std::string& ip, int port, std::string* err) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (err) *err = std::string("socket: ") + strerror(errno);
    return kNoSocket;
  }
  int one = 1;
  // SO_REUSEADDR lets a restart bind the port while connections from the previous process still
  // sit in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (!fromText(AF_INET, ip, &a.sin_addr)) {
    close(fd);
    if (err) *err = "bad listen address " + ip;
    return kNoSocket;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    // The message reads errno before close can change it.
    if (err) *err = "listen tcp " + ip + ":" + std::to_string(port) + ": " + strerror(errno);
    close(fd);
    return kNoSocket;
  }
  return fd;
}

int boundPort(osSocket s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fdOf(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

osSocket tcpKeepTuned(osSocket listener, acceptFailure* why, std::string* reason) {
  // The peer address is not requested here; peerAddress reads it later with getpeername.
  int fd = accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    if (why) *why = acceptFailure::none;
    return fd;
  }
  int e = errno;
  acceptFailure f = acceptFailure::fatal;
  // EINTR and ECONNABORTED concern only this call or one aborted connection, so the caller can
  // accept again at once; exhausted descriptors, buffers or memory (and EPROTO, EPERM) pass with
  // time, and every other errno counts as fatal.
  if (e == EINTR || e == ECONNABORTED)
    f = acceptFailure::retry;
  else if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO || e == EPERM)
    f = acceptFailure::backOff;
  if (why) *why = f;
  if (reason) *reason = strerror(e);
  return kNoSocket;
}

std::string peerAddress(osSocket s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fdOf(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return addrText(AF_INET, &a->sin_addr) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::string out = "[";
    out += addrText(AF_INET6, &a->sin6_addr);
    out += "]:";
    out += std::to_string(ntohs(a->sin6_port));
    return out;
  }
  return "";
}

void stopListening(osSocket listener) { shutdown(fdOf(listener), SHUT_RDWR); }

// ---- bytes on a connected socket ----

bool waitReadable(osSocket s, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int ms = -1;
    // A zero deadline leaves ms at -1, which poll takes as no timeout.
    if (deadline != std::chrono::steady_clock::time_point{}) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      // The remaining time is clamped to 2^30 ms so it fits poll's int; after an EINTR the loop
      // recomputes it from the clock, so interruptions do not stretch the deadline.
      ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fdOf(s), POLLIN, 0};
    int n = poll(&p, 1, ms);
    // Any ready event counts, hang-up and error included; the receive that follows reports those.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

int64_t receiveSome(osSocket s, char* buf, size_t n) {
  for (;;) {
    ssize_t k = recv(fdOf(s), buf, n, 0);
    if (k >= 0) return k;
    if (errno != EINTR) return -1;
  }
}

bool sendAll(osSocket s, const std::string_view* pieces, size_t count) {
  // Pieces go to sendmsg at most eight per call, from a fixed array that needs no allocation.
  constexpr size_t kBatch = 8;
  while (count > 0) {
    iovec vec[kBatch];
    size_t cnt = std::min(count, kBatch);
    for (size_t i = 0; i < cnt; ++i) vec[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    pieces += cnt;
    count -= cnt;
    iovec* iov = vec;
    while (cnt > 0) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = cnt;
      // MSG_NOSIGNAL turns a vanished peer into a failed call instead of a SIGPIPE.
      ssize_t k = sendmsg(fdOf(s), &m, MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      size_t left = static_cast<size_t>(k);
      // A short send resumes where it stopped: the vectors it fully covered are dropped and the
      // partly sent one is advanced. Example: with pieces of 3 and 5 bytes and 4 bytes sent, left
      // is 1 after the first piece, so the second goes on from its offset 1 with 4 bytes.
      while (cnt > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --cnt;
      }
      if (cnt > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
  }
  return true;
}

int64_t sendFilePiece(osSocket s, osFile f, int64_t offset, int64_t max) {
  if (max <= 0) return 0;
  for (;;) {
    // sendfile advances only this local copy of the offset; the count returned tells the caller
    // how far to move.
    off_t off = offset;
    ssize_t k = ::sendfile(fdOf(s), static_cast<int>(f), &off, static_cast<size_t>(max));
    if (k >= 0) return k;
    if (errno != EINTR) return -1;
  }
}

void shutdownSending(osSocket s) { shutdown(fdOf(s), SHUT_WR); }
void shutdownBoth(osSocket s) { shutdown(fdOf(s), SHUT_RDWR); }
void closeSocket(osSocket s) { close(fdOf(s)); }

// ---- UDP ----

osSocket udpBind(uint32_t ip, int port, std::string* err) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = v4Socket(ip, port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno from socket or bind is captured before close can overwrite it.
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

int64_t udpReceive(osSocket s, char* buf, size_t n, uint32_t* fromIp, int* fromPort) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t k = recvfrom(fdOf(s), buf, n, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // Unlike the TCP reads, an interrupted call is not retried and returns -1.
  if (k < 0) return -1;
  // The sender is turned back into host byte order, matching udpSend and udpBind.
  if (fromIp) *fromIp = ntohl(from.sin_addr.s_addr);
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return k;
}

bool udpSend(osSocket s, uint32_t ip, int port, std::string_view data) {
  sockaddr_in to = v4Socket(ip, port);
  return sendto(fdOf(s), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
}

// ---- interfaces and addresses ----

std::vector<ifRecord> listInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return {};
  std::vector<ifRecord> out;
  // The system gives one entry per address; the first entry of each interface fixes its place.
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const ifRecord& r) { return r.name == a->ifa_name; });
    if (it == out.end()) {
      // An interface is recorded at its first entry, even one without an address, so interfaces
      // with no address still appear.
      out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      it = out.end() - 1;
    }
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    // Only IPv4 and IPv6 entries are kept; link-layer entries are skipped.
    if (family != AF_INET && family != AF_INET6) continue;
    ifAddr ad;
    ad.ip = sockText(a->ifa_addr, family);
    if (ad.ip.empty()) continue;
    if (a->ifa_netmask) ad.mask = sockText(a->ifa_netmask, family);
    it->addrs.push_back(std::move(ad));
  }
  freeifaddrs(head);
  return out;
}

bool ipv4FromText(std::string_view text, uint32_t* out) {
  in_addr v4{};
  if (!fromText(AF_INET, text, &v4)) return false;
  *out = ntohl(v4.s_addr);
  return true;
}

bool ipv6FromText(std::string_view text, std::array<uint8_t, 16>* out) {
  in6_addr v6{};
  if (!fromText(AF_INET6, text, &v6)) return false;
  std::memcpy(out->data(), v6.s6_addr, 16);
  return true;
}
