#include "testsys.h"

#include "testutil.h"
#include "platform/wintext.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>

#include <filesystem>
#include <stdexcept>

using namespace kivo;

namespace {

SOCKET sockOf(int fd) { return static_cast<SOCKET>(fd); }

bool readable(int fd, int timeoutMs) {
  WSAPOLLFD p{sockOf(fd), POLLRDNORM, 0};
  return WSAPoll(&p, 1, timeoutMs) > 0;
}

}  // namespace

std::string makeTempDir() {
  std::string base = (std::filesystem::temp_directory_path() / "kivo-test-").string();
  for (int i = 0; i < 100; ++i) {
    std::string path = base + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) + "-" +
                       std::to_string(i);
    if (CreateDirectoryW(wide(path).c_str(), nullptr)) {
      for (char& c : path)
        if (c == '\\') c = '/';
      return path;
    }
  }
  throw std::runtime_error("no temporary folder");
}

bool phoneAddrAvailable() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, kPhoneAddr, &a.sin_addr);
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closesocket(s);
  return ok;
}

int connectTo(int port, bool phone) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return -1;
  if (phone) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, kPhoneAddr, &src.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      closesocket(s);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, phone ? kPhoneAddr : "127.0.0.1", &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

// Windows answers on the whole of 127.0.0.0/8 as Linux does, and a client may bind any of those
// addresses as its source (no address needs adding); Wine passes the bind to Linux.
int connectFrom(int port, const std::string& from) {
  SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(fd);
    return -1;
  }
  return static_cast<int>(fd);
}

bool sendRaw(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    int n = send(sockOf(fd), data.data() + off, static_cast<int>(data.size() - off), 0);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int64_t receiveWithin(int fd, char* buf, size_t n, int timeoutMs) {
  if (!readable(fd, timeoutMs)) return -1;
  int k = recv(sockOf(fd), buf, static_cast<int>(n), 0);
  return k < 0 ? -1 : k;
}

bool closedByPeer(int fd, int timeoutMs) {
  if (!readable(fd, timeoutMs)) return false;
  char tmp[256];
  return recv(sockOf(fd), tmp, sizeof tmp, 0) <= 0;
}

void closeConnection(int fd) { closesocket(sockOf(fd)); }

bool endSending(int fd) { return shutdown(sockOf(fd), SD_SEND) == 0; }

void setReceiveBuffer(int fd, int bytes) {
  setsockopt(sockOf(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

int64_t bytesNotYetSent(int) { return -1; }
int64_t dataSegmentsReceived(int) { return -1; }

int silentListener(int* port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closesocket(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return static_cast<int>(s);
}

int holdPort(int port) {
  // not inherited, or a program the test starts would hold the port too
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
    closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

int handlesInProcess() {
  DWORD n = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<int>(n) : -1;
}

namespace {
DWORD_PTR heldFrom = 0;
}  // namespace

bool holdToOneProcessor() {
  DWORD_PTR process = 0, system = 0;
  if (heldFrom != 0 || !GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return false;
  DWORD_PTR lowest = process & (~process + 1);
  if (!SetProcessAffinityMask(GetCurrentProcess(), lowest)) return false;
  heldFrom = process;
  return true;
}

void releaseProcessors() {
  if (heldFrom != 0) SetProcessAffinityMask(GetCurrentProcess(), heldFrom);
  heldFrom = 0;
}

int threadsInProcess() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  DWORD self = GetCurrentProcessId();
  int n = 0;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
    if (t.th32OwnerProcessID == self) ++n;
  CloseHandle(snap);
  return n;
}

bool setModifiedNs(const std::string& path, int64_t ns) {
  HANDLE h = CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // FILETIME counts 100 ns from 1601
  uint64_t t = static_cast<uint64_t>(ns / 100) + 116444736000000000ULL;
  FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  bool ok = SetFileTime(h, nullptr, nullptr, &ft) != 0;
  CloseHandle(h);
  return ok;
}

bool mountSmallDisk(const std::string&, const std::string&, std::string* why) {
  if (why) *why = "no file system of its own can be put on a folder here";
  return false;
}

void unmountSmallDisk(const std::string&) {}

// Windows keeps its named pipes out of the file system's folders.
bool fifosInFolders() { return false; }

bool makeFifo(const std::string&) { return false; }

void releaseFifo(const std::string&) {}

int runCommand(const std::string& cmd) { return _wsystem(wide(cmd).c_str()); }

void setEnv(const std::string& name, const char* value) {
  // the C runtime's copy and the process's own, which the program's wide reads take
  _wputenv_s(wide(name).c_str(), value ? wide(value).c_str() : L"");
  SetEnvironmentVariableW(wide(name).c_str(), value ? wide(value).c_str() : nullptr);
}

bool folderModesBind() { return false; }

// Windows keeps only the read-only mark: whether the owner may write.
bool filesKeepModes() { return false; }

// Wine cannot make symbolic links.
bool linksCanBeMade() { return false; }

// Wine keeps a deleted folder, undeleted, while a watch holds it open.
bool watchedFolderGoes() { return false; }

// Wine's subtree watch reports the top folder's own entries only.
bool subtreeChangesHeard() { return false; }

// The checking programs (zbarimg, curl, wget, aria2c) are Linux programs.
bool linuxProgramsRun() { return false; }

// The C runtime takes the local time zone from Windows' own settings, not from POSIX TZ strings.
bool posixTimeZones() { return false; }
