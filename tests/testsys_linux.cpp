/*
 * Gives the shared test-system interface its Linux form using POSIX sockets, /proc, CPU affinity,
 * utimensat and mount namespaces. The connection helpers hand out plain descriptors that the tests
 * pass back to the send, receive and close calls. holdToOneProcessor and releaseProcessors share
 * the saved mask and a flag, so each hold must be followed by a release before the next hold.
 * mountSmallDisk enters a private mount namespace once per process, and every later mount lives
 * there. The capability answers are fixed to true here.
 */
#include "testsys.h"

#include "testutil.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace kivo;

namespace {
// A peer that leaves mid-download must not end the test binary: sendfile raises SIGPIPE.
const bool kIgnoreSigpipe = [] {
  // Runs at static initialisation, before any test starts, and applies to the whole process.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, which the writable data() of a std::string
  // allows.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

bool phoneAddrAvailable() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, kPhoneAddr, &a.sin_addr);
  // The bind succeeds only when the address is assigned to a local interface.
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
    // Binding the source before connecting makes the server see the phone address as its peer.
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

int connectFrom(int port, const std::string& from) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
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
  // A timeout (0) and a poll error (-1) both give -1; recv then gives 0 when the peer has ended
  // the stream.
  if (poll(&pf, 1, timeoutMs) <= 0) return -1;
  return recv(fd, buf, n, 0);
}

bool closedByPeer(int fd, int timeoutMs) {
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, timeoutMs) <= 0) return false;
  char tmp[256];
  // Any data that arrives counts as not closed, and up to 256 bytes of it are consumed.
  return recv(fd, tmp, sizeof tmp, 0) <= 0;
}

void closeConnection(int fd) { close(fd); }

bool endSending(int fd) { return shutdown(fd, SHUT_WR) == 0; }

void setReceiveBuffer(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

int64_t bytesNotYetSent(int fd) {
  int n = 0;
  // SIOCOUTQNSD counts only bytes that have not been sent, leaving out bytes sent but not yet
  // acknowledged.
  return ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
}

int64_t dataSegmentsReceived(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  // A kernel may fill a shorter tcp_info; len reports how much it wrote, and the 4-byte field must
  // lie wholly inside that.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || len < offsetof(tcp_info, tcpi_data_segs_in) + 4)
    return -1;
  return ti.tcpi_data_segs_in;
}

int silentListener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one, which getsockname reads back. Clients
  // complete their connection in the backlog but never get an answer.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int holdPort(int port) {
  // close-on-exec, or the program under test would inherit the port it waits for
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets the bind succeed while earlier connections on the port linger; the zeroed
  // address means every address.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {
// The mask in force before the hold, kept for releaseProcessors; holding stops a second hold from
// overwriting it.
cpu_set_t heldFrom;
bool holding = false;
}  // namespace

bool holdToOneProcessor() {
  if (holding || sched_getaffinity(0, sizeof heldFrom, &heldFrom) != 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  // Keeps only the lowest-numbered allowed processor; for example, {2,3,5} becomes {2}.
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &heldFrom)) {
      CPU_SET(c, &one);
      break;
    }
  }
  holding = sched_setaffinity(0, sizeof one, &one) == 0;
  return holding;
}

void releaseProcessors() {
  if (holding) sched_setaffinity(0, sizeof heldFrom, &heldFrom);
  holding = false;
}

int threadsInProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

int handlesInProcess() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool setModifiedNs(const std::string& path, int64_t ns) {
  // The access time is left alone. For example, 1500000000123456789 ns becomes 1500000000 s and
  // 123456789 ns.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool mountSmallDisk(const std::string& dir, const std::string& options, std::string* why) {
  // once per process: every later mount of the tests stays inside this namespace
  static const int privateMounts = [] {
    // The result is cached, so a failure gives the same reason on every later call without trying
    // again. MS_PRIVATE with MS_REC stops these mounts from propagating to the rest of the system.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    return 0;
  }();
  int err = privateMounts;
  if (err == 0 && mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) err = errno;
  if (err != 0 && why)
    *why = std::string("no private mount namespace with tmpfs here (needs CAP_SYS_ADMIN): ") + strerror(err);
  return err == 0;
}

// A detached unmount succeeds even while files inside are still open.
void unmountSmallDisk(const std::string& dir) { umount2(dir.c_str(), MNT_DETACH); }

bool fifosInFolders() { return true; }

bool makeFifo(const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; }

void releaseFifo(const std::string& path) {
  // A non-blocking open for writing fails at once when there is no reader. Otherwise it wakes a
  // reader stuck in open, and the close then gives that reader end of file.
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
}

int runCommand(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  // A shell that could not start (-1) and a command killed by a signal both give -1.
  return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void setEnv(const std::string& name, const char* value) {
  if (value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
}

// Root ignores permission bits.
bool folderModesBind() { return geteuid() != 0; }

// Linux has each capability these answers ask about.
bool filesKeepModes() { return true; }

bool linksCanBeMade() { return true; }

bool watchedFolderGoes() { return true; }

bool subtreeChangesHeard() { return true; }

bool linuxProgramsRun() { return true; }

bool posixTimeZones() { return true; }
