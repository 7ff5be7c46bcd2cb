#include "platform/machine.h"

#include "platform/fspath.h"
#include "platform/wintext.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <bit>
#include <cwchar>

namespace kivo {

std::vector<std::string> programArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(w[i]));
  LocalFree(w);
  return out;
}

std::string machineName() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return narrow(std::wstring_view(buf, n));
}

// The profile folder (C:\Users\NAME): HOME is not Windows' own variable, and tools that set it
// (shells ported from elsewhere) point it at places the user does not think of as home.
std::string homeFolder() {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &p)) && p) out = narrow(p);
  CoTaskMemFree(p);
  if (out.empty()) out = envValue("USERPROFILE");
  return slashed(out);
}

std::string envValue(const char* name) {
  std::wstring n = wide(name);
  DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) return "";
  std::wstring v(size, L'\0');
  DWORD got = GetEnvironmentVariableW(n.c_str(), v.data(), size);
  if (got == 0 || got >= size) return "";
  v.resize(got);
  return narrow(v);
}

std::string absolutePath(const std::string& path) {
  if (path.empty()) return path;
  bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
  bool unc = path.size() >= 2 && (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\');
  if (drive || unc) return path;
  std::wstring in = wide(path);
  DWORD size = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring out(size, L'\0');
  DWORD got = GetFullPathNameW(in.c_str(), size, out.data(), nullptr);
  if (got == 0 || got >= size) return path;
  out.resize(got);
  return slashed(narrow(out));
}

unsigned usableProcessors() {
  // The process's mask covers the processor group it runs in (64 processors at most), which is
  // what its threads are given unless they ask for another group.
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

localTime toLocalTime(int64_t unixSeconds) {
  // seconds since 1970 to 100-nanosecond ticks since 1601
  uint64_t ticks = static_cast<uint64_t>(unixSeconds * 10000000LL + 116444736000000000LL);
  FILETIME ft{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  localTime out;
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  out.year = local.wYear;
  out.month = local.wMonth;
  out.day = local.wDay;
  out.hour = local.wHour;
  out.minute = local.wMinute;
  out.second = local.wSecond;
  // the offset is what separates the local reading from the UTC one
  FILETIME lft{};
  if (SystemTimeToFileTime(&local, &lft)) {
    uint64_t lt = (static_cast<uint64_t>(lft.dwHighDateTime) << 32) | lft.dwLowDateTime;
    out.utcOffset = (static_cast<int64_t>(lt) - static_cast<int64_t>(ticks)) / 10000000LL;
  }
  return out;
}

}  // namespace kivo
