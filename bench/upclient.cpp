// Sends a file as fixed-size chunk PUTs over several kept-alive connections at once, the way the
// page uploads, and prints the bytes sent and the seconds taken. The body goes out with sendfile
// from the page cache, so the client costs as little as it can and the server is what is measured.
//   upclient HOST PORT FILE CHUNK-BYTES PARALLEL TARGET
// TARGET is the request target of each chunk; "{off}" in it becomes the chunk's byte offset.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Shared by all workers. main sets every field up to target before the threads start, and workers
// only read them. next hands out chunk indices, while failed and err keep the first error.
struct job {
  std::string host;
  int port = 0;
  int file = -1;
  int64_t size = 0;
  int64_t chunk = 0;
  std::string target;
  std::atomic<int64_t> next{0};  // index of the next chunk nobody has taken
  std::atomic<bool> failed{false};
  std::mutex errMu;
  std::string err;
};

// Only the first failure's reason is kept. Workers read failed without the lock, only to stop
// taking chunks, and main reads err after every thread has joined.
void fail(job& j, const std::string& why) {
  std::lock_guard lk(j.errMu);
  if (!j.failed.exchange(true)) j.err = why;
}

// The whole text must be a decimal number: "", "12x" and "+5" all fail.
bool parseInt(std::string_view s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// HOST must be a dotted IPv4 address, because inet_pton takes no names. Returns -1 on any failure,
// with errno left by the failing call.
int dial(const job& j) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Without Nagle's algorithm, each request's short head goes out at once instead of waiting for
  // an acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(j.port));
  if (inet_pton(AF_INET, j.host.c_str(), &a.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// sendfile advances at itself, so only len is counted down here. The descriptor's own offset is
// never moved, which lets every thread share the one file descriptor.
bool sendRange(int sock, int file, int64_t off, int64_t len) {
  off_t at = off;
  while (len > 0) {
    ssize_t k = sendfile(sock, file, &at, static_cast<size_t>(len));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    len -= k;
  }
  return true;
}

// name must be given in lowercase, since only line is folded.
bool iequalsPrefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

// Reads one answer; its status, or -1 when the connection failed. keep tells whether the
// connection can carry the next request.
int readAnswer(int fd, std::string& buf, bool* keep) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // A head that grows past 64 KiB without ending is treated as a failed connection.
    if (buf.size() > 65536) return -1;
    char tmp[4096];
    ssize_t k = recv(fd, tmp, sizeof tmp, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    buf.append(tmp, static_cast<size_t>(k));
  }
  std::string_view head(buf.data(), end);
  int64_t status = 0;
  // The status digits sit at bytes 9 to 11, as in "HTTP/1.1 204".
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/" || !parseInt(head.substr(9, 3), &status)) return -1;
  int64_t length = 0;
  bool hasLength = false;
  *keep = true;
  // Walks the header lines after the status line. A line containing "close" anywhere in a
  // Connection header ends keep-alive.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t from = at + 2;
    size_t to = head.find("\r\n", from);
    std::string_view line = head.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
    if (iequalsPrefix(line, "content-length:")) {
      std::string_view v = line.substr(15);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      hasLength = parseInt(v, &length) && length >= 0;
    } else if (iequalsPrefix(line, "connection:") && line.find("close") != std::string_view::npos) {
      *keep = false;
    }
    at = to;
  }
  if (!hasLength) return -1;  // every answer we expect has one; anything else is a fault
  // The answer ends after its head, the blank line and the body. For example, a head of 100 bytes
  // with Content-Length 2 ends at byte 106.
  size_t want = end + 4 + static_cast<size_t>(length);
  while (buf.size() < want) {
    char tmp[4096];
    ssize_t k = recv(fd, tmp, sizeof tmp, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    buf.append(tmp, static_cast<size_t>(k));
  }
  // Bytes past this answer stay in buf for the next answer on the same connection.
  buf.erase(0, want);
  return static_cast<int>(status);
}

std::string targetFor(const std::string& tmpl, int64_t off) {
  std::string t = tmpl;
  size_t at = t.find("{off}");
  if (at != std::string::npos) t.replace(at, 5, std::to_string(off));
  return t;
}

void worker(job& j) {
  int fd = -1;
  std::string buf;
  // The chunk count is rounded up: size 10 with chunk 4 gives 3 chunks at 0, 4 and 8, the last one
  // 2 bytes long. A 0-byte file gives no chunks, so no request is sent.
  int64_t chunks = (j.size + j.chunk - 1) / j.chunk;
  for (;;) {
    // fetch_add gives each index to exactly one thread. Indices past the end just tell the thread
    // to stop.
    int64_t i = j.next.fetch_add(1);
    if (i >= chunks || j.failed) break;
    int64_t off = i * j.chunk;
    int64_t len = std::min(j.chunk, j.size - off);
    if (fd < 0) {
      fd = dial(j);
      // Leftover bytes belong to the old connection, so they are dropped.
      buf.clear();
      if (fd < 0) return fail(j, std::string("connect: ") + strerror(errno));
    }
    std::string head = "PUT " + targetFor(j.target, off) + " HTTP/1.1\r\nHost: " + j.host +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(len) +
                       "\r\n\r\n";
    bool keep = false;
    int status = -1;
    if (sendAll(fd, head.data(), head.size()) && sendRange(fd, j.file, off, len)) status = readAnswer(fd, buf, &keep);
    // A failure or a non-2xx answer ends this worker. Through failed, it also ends the others once
    // they finish their current chunk.
    if (status < 200 || status > 299) {
      close(fd);
      return fail(j, status < 0 ? "chunk at " + std::to_string(off) + ": connection failed"
                                : "chunk at " + std::to_string(off) + ": status " + std::to_string(status));
    }
    // When the server asks to close, the next chunk dials a new connection.
    if (!keep) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: upclient HOST PORT FILE CHUNK-BYTES PARALLEL TARGET\n");
    return 2;
  }
  job j;
  j.host = argv[1];
  int64_t port = 0, parallel = 0;
  if (!parseInt(argv[2], &port) || port < 1 || port > 65535) {
    fprintf(stderr, "upclient: bad port %s\n", argv[2]);
    return 2;
  }
  if (!parseInt(argv[4], &j.chunk) || j.chunk < 1) {
    fprintf(stderr, "upclient: bad chunk size %s\n", argv[4]);
    return 2;
  }
  if (!parseInt(argv[5], &parallel) || parallel < 1 || parallel > 64) {
    fprintf(stderr, "upclient: parallel must be 1 to 64, not %s\n", argv[5]);
    return 2;
  }
  j.port = static_cast<int>(port);
  j.target = argv[6];
  j.file = open(argv[3], O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (j.file < 0 || fstat(j.file, &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "upclient: cannot read %s\n", argv[3]);
    return 2;
  }
  j.size = st.st_size;

  // The time covers thread start, connecting and every chunk, up to the last join.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < parallel; ++i) threads.emplace_back(worker, std::ref(j));
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (j.failed) {
    fprintf(stderr, "upclient: %s\n", j.err.c_str());
    return 1;
  }
  // Prints the file size in bytes and the elapsed seconds, separated by a space.
  printf("%lld %.6f\n", static_cast<long long>(j.size), secs);
  return 0;
}
