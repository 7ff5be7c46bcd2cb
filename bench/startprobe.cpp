// Starts a program (headless: DISPLAY and WAYLAND_DISPLAY emptied), asks 127.0.0.1:PORT for
// "/ping" every millisecond until an HTTP answer comes, and prints the milliseconds from the start
// to that answer and the program's resident memory (KiB) SETTLE milliseconds after it. The
// program is then stopped. A client of plain sockets, so that its own start costs nothing.
//   startprobe PORT SETTLE-MS PROGRAM [ARG...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool pingOnce(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(s, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[64];
      ssize_t n = recv(s, buf, sizeof buf, 0);
      ok = n >= 12 && std::memcmp(buf, "HTTP/1.1 200", 12) == 0;
    }
  }
  close(s);
  return ok;
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: startprobe PORT SETTLE-MS PROGRAM [ARG...]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int settle = std::atoi(argv[2]);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", "", 1);
    setenv("WAYLAND_DISPLAY", "", 1);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  auto deadline = t0 + std::chrono::seconds(10);
  bool up = false;
  while (!(up = pingOnce(port)) && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto t1 = std::chrono::steady_clock::now();
  long rss = -1;
  if (up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settle));
    rss = rssKiB(pid);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  if (!up) {
    std::fprintf(stderr, "startprobe: no answer on /ping\n");
    return 1;
  }
  std::printf("%.1f %ld\n", std::chrono::duration<double, std::milli>(t1 - t0).count(), rss);
  return 0;
}
