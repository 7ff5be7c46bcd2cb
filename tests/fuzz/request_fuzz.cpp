// Raw bytes on a connection to the server: whatever arrives, the server answers or closes, and
// never crashes or hangs.
#include "fuzzutil.h"
#include "http/server.h"
#include "http/reply.h"
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <thread>

using namespace kivo;

namespace {

int port = 0;

void echo(request& r, response& w) {
  std::string body = readBodyUpTo(r, 1 << 20);
  json v = json::object();
  v["path"] = r.path;
  v["k"] = query(r, "k");
  v["cookie"] = cookie(r, "kivo");
  v["host"] = isHost(r);
  v["len"] = body.size();
  if (query(r, "big") == "1") setHeader(w, "Content-Length", "5");
  writeJSON(w, v);
}

void start() {
  signal(SIGPIPE, SIG_IGN);
  std::string err;
  osSocket fd = listenTCP("127.0.0.1", 0, &err);
  if (fd < 0) abort();
  port = boundPort(fd);
  serverLimits limits;
  limits.header = std::chrono::milliseconds(500);
  limits.idle = std::chrono::milliseconds(500);
  std::thread([fd, limits] { serveHTTP(fd, echo, limits); }).detach();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (start(), true);
  (void)ready;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int s = -1;
  // Thousands of connections a second can use up this side's ports for a moment: that is the
  // harness's limit, not the server's, and worth a short wait; any other refusal is the server's.
  for (int tries = 0;; ++tries) {
    s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    int e = errno;
    close(s);
    if ((e == EADDRNOTAVAIL || e == EAGAIN || e == EINTR) && tries < 200) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    fprintf(stderr, "connect: %s\n", strerror(e));
    abort();
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(s, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(s, SHUT_WR);
  // the answer must end: the server closes after the input's requests are answered
  char buf[65536];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    int ready = poll(&p, 1, 20000);
    if (ready < 0 && errno == EINTR) continue;  // the fuzzer's own timer
    if (ready != 1) abort();
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  close(s);
  return 0;
}
