/*
 * Starts programs on Windows without a console window and without waiting for them, and uses that
 * to open links, folders and files through Explorer; alerts show a modal warning box.
 */
#include "sys.h"

#include "wintext.h"

#include <windows.h>

#include <string>

namespace {

// Widens each UTF-16 unit of the converted text into a wchar_t, which is 16 bits on Windows.
std::wstring wide(const std::string& s) {
  std::u16string u = utf8ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

// Explorer reads only backslashes as folder separators.
std::string backslashed(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace

bool spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::wstring cmd = wide(commandLine(argv));  // CreateProcessW may write into it
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // The hidden show mode and CREATE_NO_WINDOW keep a console program from flashing a window up.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return false;
  // Both handles are closed at once: the child runs on and nothing waits for it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

void openURL(const std::string& url) { spawnDetached({"rundll32", "url.dll,FileProtocolHandler", url}); }

void openFolder(const std::string& path) { spawnDetached({"explorer", backslashed(path)}); }

void revealFile(const std::string& path) { spawnDetached({"explorer", "/select," + backslashed(path)}); }

void alert(const std::string& title, const std::string& text) {
  std::wstring t = wide(title), m = wide(text);
  MessageBoxW(nullptr, m.c_str(), t.c_str(), MB_OK | MB_ICONWARNING);
}
