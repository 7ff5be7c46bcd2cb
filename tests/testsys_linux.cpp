// The test fixtures' own use of the system: temporary folders and the client side of a TCP
// connection. One twin per platform, as in src.
#include "testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {
// A peer that leaves mid-download must not end the test binary: sendfile raises SIGPIPE.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

bool phoneAddrAvailable() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, kPhoneAddr, &a.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int connectTo(int port, bool phone) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  const char* to = phone ? kPhoneAddr : "127.0.0.1";
  if (phone) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, kPhoneAddr, &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close(fd);
      return -1;
    }
  }
  inet_pton(AF_INET, to, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendRaw(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int64_t receiveWithin(int fd, char* buf, size_t n, int timeoutMs) {
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, timeoutMs) <= 0) return -1;
  return recv(fd, buf, n, 0);
}

bool closedByPeer(int fd, int timeoutMs) {
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, timeoutMs) <= 0) return false;
  char tmp[256];
  return recv(fd, tmp, sizeof tmp, 0) <= 0;
}

void closeConnection(int fd) { close(fd); }
