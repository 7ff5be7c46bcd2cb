#include "platform/sockets.h"

#include "platform/socketcalls.h"
#include "platform/wintext.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

namespace kivo {

namespace {

SOCKET sockOf(osSocket s) { return static_cast<SOCKET>(s); }

// Winsock must be started before the first call; no caller runs before main.
struct winsockStart {
  winsockStart() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
} winsockStarted;

std::string errorText(int code) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string out;
  if (n && msg) {
    out = narrow(std::wstring_view(msg, n));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
      out.pop_back();
  }
  if (msg) LocalFree(msg);
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

std::string lastError() { return errorText(WSAGetLastError()); }

// A socket no program started later inherits (the inheritance runCapture asks for is of its pipes).
SOCKET newSocket(int type, int proto) {
  return WSASocketW(AF_INET, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

sockaddr_in v4Socket(uint32_t ip, int port) { return v4Sockaddr<sockaddr_in>(AF_INET, ip, port); }

// Windows has no flag for a single call that must not wait: the socket is switched to
// non-blocking for it. A connection is served by one thread at a time, so nobody else sees it.
void setBlocking(SOCKET s, bool blocking) {
  u_long nb = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &nb);
}

// Listeners that stopListening ended: their accept waits in short steps and then fails for good,
// since neither shutdown nor anything else short of closing the socket wakes a blocked accept.
std::mutex stoppedMu;
std::set<SOCKET> stopped;

bool isStopped(SOCKET s) {
  std::lock_guard lk(stoppedMu);
  return stopped.count(s) != 0;
}

}  // namespace

// ---- TCP ----

// The ranges Windows keeps for Hyper-V, WSL, Docker and the like: a bind inside one fails with
// WSAEACCES although nothing listens there.
const char* const kReservedPortsCommand = "netsh interface ipv4 show excludedportrange protocol=tcp";

osSocket openListener(uint32_t ip, int port, bool* atSocket, bool* denied, std::string* reason) {
  SOCKET s = newSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    *atSocket = true;
    *reason = lastError();
    return kNoSocket;
  }
  // Windows lets a port in TIME_WAIT be bound again by default; SO_REUSEADDR there would let
  // another program take a port held right now, so the exclusive use is asked for instead.
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a = v4Socket(ip, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0) {
    *atSocket = false;
    // A port another program holds for its exclusive use answers WSAEACCES as well; the
    // hand-off is tried first either way, and only its silence leads to this reading.
    *denied = WSAGetLastError() == WSAEACCES;
    *reason = lastError();
    closesocket(s);
    return kNoSocket;
  }
  return static_cast<osSocket>(s);
}

bool endpointOf(osSocket s, bool peer, rawEndpoint* out) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? getpeername(sockOf(s), sa, &len) : getsockname(sockOf(s), sa, &len)) != 0) return false;
  return readSockaddr<sockaddr_in, sockaddr_in6>(&ss, ss.ss_family, AF_INET, AF_INET6, out);
}

osSocket acceptConnection(osSocket listener, acceptFailure* why, std::string* reason) {
  SOCKET l = sockOf(listener);
  for (;;) {
    if (isStopped(l)) {
      if (why) *why = acceptFailure::fatal;
      if (reason) *reason = "the listener was stopped";
      return kNoSocket;
    }
    WSAPOLLFD p{l, POLLRDNORM, 0};
    int n = WSAPoll(&p, 1, 200);
    if (n == 0) continue;
    if (n < 0) break;
    SOCKET c = accept(l, nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      BOOL one = TRUE;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      if (why) *why = acceptFailure::none;
      return static_cast<osSocket>(c);
    }
    break;
  }
  int e = WSAGetLastError();
  acceptFailure f = acceptFailure::fatal;
  if (e == WSAEINTR || e == WSAECONNRESET || e == WSAEWOULDBLOCK)
    f = acceptFailure::retry;
  else if (e == WSAEMFILE || e == WSAENOBUFS)
    f = acceptFailure::backOff;
  if (isStopped(l)) f = acceptFailure::fatal;
  if (why) *why = f;
  if (reason) *reason = errorText(e);
  return kNoSocket;
}

// Windows sets no per-process limit on sockets: what the memory allows is what it may hold.
size_t raiseDescriptorLimit(size_t want) { return want; }

void stopListening(osSocket listener) {
  std::lock_guard lk(stoppedMu);
  stopped.insert(sockOf(listener));
}

// ---- bytes on a connected socket ----

bool waitReadable(osSocket s, std::chrono::steady_clock::time_point deadline) {
  int ms;
  if (!pollMillis(deadline, &ms)) return false;
  WSAPOLLFD p{sockOf(s), POLLRDNORM, 0};
  return WSAPoll(&p, 1, ms) > 0;
}

int64_t receiveOn(osSocket s, char* buf, size_t n, bool wait) {
  SOCKET so = sockOf(s);
  if (!wait) setBlocking(so, false);
  int k = recv(so, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  int e = WSAGetLastError();
  if (!wait) setBlocking(so, true);
  if (k >= 0) return k;
  return !wait && e == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

int64_t sendGathered(osSocket s, const std::string_view* pieces, size_t count, bool wait) {
  WSABUF vec[kGatherMost];
  size_t cnt = std::min(count, kGatherMost);
  for (size_t i = 0; i < cnt; ++i) {
    vec[i].buf = const_cast<char*>(pieces[i].data());
    vec[i].len = static_cast<ULONG>(std::min<size_t>(pieces[i].size(), 1 << 30));
  }
  SOCKET so = sockOf(s);
  if (!wait) setBlocking(so, false);
  DWORD sent = 0;
  int rc = WSASend(so, vec, static_cast<DWORD>(cnt), &sent, 0, nullptr, nullptr);
  int e = WSAGetLastError();
  if (!wait) setBlocking(so, true);
  if (rc == 0) return static_cast<int64_t>(sent);
  return !wait && e == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

void setStallLimit(osSocket s, std::chrono::milliseconds limit) {
  DWORD ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, 0x7fffffff));
  setsockopt(sockOf(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(sockOf(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// The file is read at the offset and sent with a blocking send, which keeps the connection's stall
// limit; TransmitFile's waits would not, and it moves the file's shared position.
int64_t sendFilePiece(osSocket s, osFile f, int64_t offset, int64_t max) {
  if (max <= 0) return 0;
  constexpr int64_t kPiece = 256 * 1024;
  thread_local std::unique_ptr<char[]> buf(new char[kPiece]);
  DWORD want = static_cast<DWORD>(std::min(max, kPiece));
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xffffffff);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(f), buf.get(), want, &got, &ov)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  if (got == 0) return 0;
  std::string_view piece(buf.get(), got);
  return sendAll(s, &piece, 1) ? static_cast<int64_t>(got) : -1;
}

// Winsock has no switch to keep partial segments back: with Nagle off, the head goes out alone.
void holdPartialSegments(osSocket, bool) {}

void shutdownSending(osSocket s) { shutdown(sockOf(s), SD_SEND); }
void shutdownBoth(osSocket s) { shutdown(sockOf(s), SD_BOTH); }
// A zero linger time makes closesocket reset the connection at once, as on Linux.
void dropUnsentOnClose(osSocket s) {
  linger lg{1, 0};
  setsockopt(sockOf(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
}

void closeSocket(osSocket s) {
  {
    std::lock_guard lk(stoppedMu);
    stopped.erase(sockOf(s));
  }
  closesocket(sockOf(s));
}

// ---- readiness set ----
//
// Windows has no epoll: one waiting thread at a time polls every armed socket with WSAPoll and
// hands what became readable to the queue; the others wait for the queue. Arming a socket or a
// wake-up interrupts the poll through a datagram the set sends to itself, so the next poll sees
// the new watch.

namespace {

struct readySet {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SOCKET, uint64_t> armed;
  std::deque<uint64_t> ready;
  size_t wakes = 0;  // readyWake calls not yet consumed
  bool polling = false;
  SOCKET interrupt = INVALID_SOCKET;  // bound to 127.0.0.1, sends to itself
  sockaddr_in self{};
};

readySet* setOf(const osReadySet& rs) { return reinterpret_cast<readySet*>(rs.poll); }

// Called under the lock.
void interruptPoll(readySet& r) {
  if (!r.polling) return;
  char b = 0;
  sendto(r.interrupt, &b, 1, 0, reinterpret_cast<const sockaddr*>(&r.self), sizeof r.self);
}

}  // namespace

osReadySet readySetOpen(std::string* err) {
  osReadySet rs;
  SOCKET u = newSocket(SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a = v4Socket(INADDR_LOOPBACK, 0);
  int len = sizeof a;
  if (u == INVALID_SOCKET || bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (err) *err = lastError();
    if (u != INVALID_SOCKET) closesocket(u);
    return rs;
  }
  setBlocking(u, false);
  auto* r = new readySet;
  r->interrupt = u;
  r->self = a;
  rs.poll = reinterpret_cast<std::intptr_t>(r);
  rs.wake = static_cast<std::intptr_t>(u);
  return rs;
}

void readySetClose(osReadySet& rs) {
  if (rs.poll != -1) {
    readySet* r = setOf(rs);
    closesocket(r->interrupt);
    delete r;
  }
  rs = {};
}

bool readyArm(const osReadySet& rs, osSocket s, uint64_t key) {
  readySet& r = *setOf(rs);
  std::lock_guard lk(r.mu);
  r.armed[sockOf(s)] = key;
  interruptPoll(r);
  return true;
}

void readyForget(const osReadySet& rs, osSocket s) {
  readySet& r = *setOf(rs);
  std::lock_guard lk(r.mu);
  r.armed.erase(sockOf(s));
}

size_t readyWaitMany(const osReadySet& rs, std::chrono::milliseconds timeout, uint64_t* keys, size_t max) {
  if (max == 0) return 0;
  readySet& r = *setOf(rs);
  using clk = std::chrono::steady_clock;
  bool forever = timeout.count() < 0;
  auto until = forever ? clk::time_point::max() : clk::now() + timeout;
  std::unique_lock lk(r.mu);
  for (;;) {
    if (!r.ready.empty()) {
      size_t n = 0;
      for (; n < max && !r.ready.empty(); ++n) {
        keys[n] = r.ready.front();
        r.ready.pop_front();
      }
      return n;
    }
    if (r.wakes > 0) {
      --r.wakes;
      return 0;
    }
    auto now = clk::now();
    if (!forever && now >= until) return 0;
    if (r.polling) {
      if (forever)
        r.cv.wait(lk);
      else
        r.cv.wait_until(lk, until);
      continue;
    }
    // this thread polls for everyone
    r.polling = true;
    std::vector<WSAPOLLFD> fds;
    fds.reserve(r.armed.size() + 1);
    fds.push_back({r.interrupt, POLLRDNORM, 0});
    for (auto& [s, k] : r.armed) fds.push_back({s, POLLRDNORM, 0});
    lk.unlock();
    int ms = forever ? -1
                     : static_cast<int>(std::clamp<long long>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count(), 0, 1 << 30));
    int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
    lk.lock();
    r.polling = false;
    if (n > 0) {
      if (fds[0].revents) {
        char b[64];
        while (recv(r.interrupt, b, sizeof b, 0) > 0) {
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto it = r.armed.find(fds[i].fd);
        if (it == r.armed.end()) continue;
        // a socket closed while watched is no longer anyone's to serve
        if (!(fds[i].revents & POLLNVAL)) r.ready.push_back(it->second);
        r.armed.erase(it);
      }
    }
    r.cv.notify_all();
  }
}

void readyWake(const osReadySet& rs) {
  readySet& r = *setOf(rs);
  std::lock_guard lk(r.mu);
  ++r.wakes;
  interruptPoll(r);
  r.cv.notify_one();
}

// ---- UDP ----

namespace {
// Without this, an ICMP "port unreachable" for an earlier datagram fails the next receive.
void ignorePortUnreachable(SOCKET s) {
  BOOL off = FALSE;
  DWORD got = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
}
}  // namespace

osSocket udpBind(uint32_t ip, int port, std::string* err) {
  SOCKET s = newSocket(SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a = v4Socket(ip, port);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (err) *err = lastError();
    if (s != INVALID_SOCKET) closesocket(s);
    return kNoSocket;
  }
  ignorePortUnreachable(s);
  return static_cast<osSocket>(s);
}

osSocket udpBroadcaster(std::string* err) {
  SOCKET s = newSocket(SOCK_DGRAM, IPPROTO_UDP);
  BOOL on = TRUE;
  if (s == INVALID_SOCKET ||
      setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    if (err) *err = lastError();
    if (s != INVALID_SOCKET) closesocket(s);
    return kNoSocket;
  }
  ignorePortUnreachable(s);
  return static_cast<osSocket>(s);
}

int64_t udpReceive(osSocket s, char* buf, size_t n, uint32_t* fromIp, int* fromPort) {
  sockaddr_in from{};
  int len = sizeof from;
  int k = recvfrom(sockOf(s), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0,
                   reinterpret_cast<sockaddr*>(&from), &len);
  if (k < 0) {
    // a datagram longer than the buffer arrives cut, as on the other platforms
    if (WSAGetLastError() != WSAEMSGSIZE) return -1;
    k = static_cast<int>(n);
  }
  if (fromIp) *fromIp = ntohl(from.sin_addr.s_addr);
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return k;
}

bool udpSend(osSocket s, uint32_t ip, int port, std::string_view data) {
  sockaddr_in to = v4Socket(ip, port);
  return sendto(sockOf(s), data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&to),
                sizeof to) >= 0;
}

// ---- interfaces and addresses ----

namespace {

std::string maskText(int family, unsigned prefix) {
  if (family == AF_INET) {
    in_addr m{};
    m.s_addr = prefix == 0 ? 0 : htonl(~uint32_t{0} << (32 - std::min(prefix, 32u)));
    return addressText(false, reinterpret_cast<const uint8_t*>(&m));
  }
  in6_addr m{};
  for (unsigned i = 0; i < 16; ++i) {
    unsigned bits = prefix > i * 8 ? std::min(prefix - i * 8, 8u) : 0;
    m.s6_addr[i] = static_cast<unsigned char>(0xff00 >> bits);
  }
  return addressText(true, m.s6_addr);
}

}  // namespace

std::vector<ifRecord> listInterfaces() {
  ULONG size = 16 * 1024;
  std::vector<char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return {};
  std::vector<ifRecord> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    ifRecord r;
    r.name = a->FriendlyName ? narrow(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
    r.up = a->OperStatus == IfOperStatusUp;
    r.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      rawEndpoint e;
      if (!sa || !readSockaddr<sockaddr_in, sockaddr_in6>(sa, sa->sa_family, AF_INET, AF_INET6, &e)) continue;
      ifAddr ad;
      ad.ip = addressText(e.v6, e.bytes);
      if (ad.ip.empty()) continue;
      ad.mask = maskText(sa->sa_family, u->OnLinkPrefixLength);
      r.addrs.push_back(std::move(ad));
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool systemAddressFromText(bool v6, const std::string& text, uint8_t* out) {
  return inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), out) == 1;
}

}  // namespace kivo
