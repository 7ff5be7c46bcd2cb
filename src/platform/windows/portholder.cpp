#include "platform/portholder.h"

#include "platform/wintext.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

namespace kivo {

namespace {

std::vector<tcpOwnerRow> ownedListeners() {
  std::vector<tcpOwnerRow> rows;
  ULONG size = 0;
  std::vector<char> buf;
  // the table can grow between the two calls: ask again while it does
  for (int tries = 0; tries < 4; ++tries) {
    DWORD rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR && !buf.empty()) break;
    if (rc != ERROR_INSUFFICIENT_BUFFER && !(rc == NO_ERROR && buf.empty())) return rows;
    buf.assign(size, 0);
  }
  if (buf.empty()) return rows;
  auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = t->table[i];
    rows.push_back({r.dwState, ntohs(static_cast<u_short>(r.dwLocalPort)), r.dwOwningPid});
  }
  return rows;
}

// The program's file name without its folder; "" when the process cannot be opened (another
// user's, or elevated while this one is not).
std::string processName(uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return "";
  wchar_t path[MAX_PATH * 2];
  DWORD n = sizeof path / sizeof path[0];
  std::string out;
  if (QueryFullProcessImageNameW(h, 0, path, &n)) {
    std::wstring_view p(path, n);
    size_t slash = p.find_last_of(L"\\/");
    out = narrow(slash == std::wstring_view::npos ? p : p.substr(slash + 1));
  }
  CloseHandle(h);
  return out;
}

}  // namespace

// Windows names the owner of every socket in its TCP table, to any user; only opening the process
// for its name needs the right to.
std::string portHolder(int port) {
  uint32_t pid = listenerProcess(ownedListeners(), port);
  if (pid == 0 || pid == GetCurrentProcessId()) return "";
  return holderText(processName(pid), pid);
}

}  // namespace kivo
