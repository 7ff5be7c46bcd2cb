// A stand-in for a Windows program the tests cannot run under Wine (powershell.exe, netsh.exe):
// copied under that program's name, it records how it was started and answers as the test
// prepared it, all through files in the folder named by KIVO_STANDIN_DIR:
//   NAME.log   each command line it was started with, one a line, in UTF-8 (appended)
//   NAME.out   bytes written to standard output as they are (a real netsh writes in the
//              console code page)
//   NAME.copy  two lines, FROM and TO: FROM is copied to TO, as the real program's work would
//              leave a file behind
//   NAME.rc    the exit status (0 without it)
#include "platform/wintext.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace kivo;

namespace {

bool readAll(const std::wstring& path, std::string* out) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

}  // namespace

int wmain() {
  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring name(self, len);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  name = name.substr(0, name.rfind(L'.'));
  CharLowerW(name.data());
  const wchar_t* dirVar = _wgetenv(L"KIVO_STANDIN_DIR");
  if (!dirVar) return 0;
  std::wstring base = std::wstring(dirVar) + L"\\" + name;

  if (FILE* log = _wfopen((base + L".log").c_str(), L"ab")) {
    std::string line = narrow(GetCommandLineW()) + "\n";
    std::fwrite(line.data(), 1, line.size(), log);
    std::fclose(log);
  }
  std::string text;
  if (readAll(base + L".out", &text)) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  std::string copy;
  if (readAll(base + L".copy", &copy)) {
    size_t nl = copy.find('\n');
    std::string from = copy.substr(0, nl), to = nl == std::string::npos ? "" : copy.substr(nl + 1);
    while (!to.empty() && (to.back() == '\n' || to.back() == '\r')) to.pop_back();
    if (!CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE)) return 90;
  }
  std::string rc;
  return readAll(base + L".rc", &rc) ? std::atoi(rc.c_str()) : 0;
}
