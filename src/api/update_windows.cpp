/*
 * Replaces the running executable with a downloaded one on Windows, restarts it, and puts the old
 * one back when the new one will not start. exePath finds the running program, and the fixed names
 * beside it hold the download and the old copy. swapAndRestart renames the program to the old
 * name, moves the download into its place and starts it with --after-update. If that start fails
 * or the child ends within kStartWatchMs, it reverses both moves. Otherwise a detached thread ends
 * this process shortly after. cleanupOldExe deletes the old copy later, and the download helpers
 * write the new file through a raw handle cast to osFile.
 */
#include "api/update.h"

#include "platform/wintext.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace kivo {

namespace {

// file fills the "%1" of messages such as "%1 is not a valid Win32 application".
std::string systemMessage(DWORD code, const std::string& file = "the file") {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
  // through the cast, so it must be released with LocalFree.
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // An unknown code yields "error " plus the number, for example "error 1234".
  std::wstring w = n && text ? std::wstring(text, n) : L"error " + std::to_wstring(code);
  if (text) LocalFree(text);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L'.' || w.back() == L' ')) w.pop_back();
  std::string out = narrow(w);
  // The search resumes after the inserted name, so a file name that itself contains "%1" is not
  // replaced again.
  for (size_t at = out.find("%1"); at != std::string::npos; at = out.find("%1", at + file.size()))
    out.replace(at, 2, file);
  return out;
}

std::string folderOf(const std::string& exe) {
  size_t slash = exe.find_last_of("\\/");
  // A path with no separator gives ".", so the sibling paths become relative, such as
  // ".\Kivo.old.exe".
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

DWORD WINAPI endSoon(void*) {
  // This waits 300 ms, then exits the whole process with code 0.
  Sleep(300);
  ExitProcess(0);
}

}  // namespace

std::string exePath(std::string* err) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut short, so the buffer doubles, for
    // example from 260 to 520, and the call is tried again.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (err) *err = systemMessage(GetLastError());
      return "";
    }
    if (n < buf.size()) return narrow(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

std::string updatePathFor(const std::string& exe) { return folderOf(exe) + "\\Kivo.update.exe"; }
std::string oldPathFor(const std::string& exe) { return folderOf(exe) + "\\Kivo.old.exe"; }

std::string exeDisplayName(const std::string& exe) {
  size_t slash = exe.find_last_of("\\/");
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

std::string swapAndRestart(const std::string& exe, const std::string& download) {
  std::wstring self = wide(exe), old = wide(oldPathFor(exe)), fresh = wide(download);
  // Flag 0 below refuses an existing target, so a leftover old copy is removed first; a failure
  // here surfaces at that move.
  DeleteFileW(old.c_str());
  if (!MoveFileExW(self.c_str(), old.c_str(), 0)) return systemMessage(GetLastError());
  if (!MoveFileExW(fresh.c_str(), self.c_str(), 0)) {
    DWORD code = GetLastError();
    // The program is moved back under its own name; this move's own failure is not reported.
    MoveFileExW(old.c_str(), self.c_str(), 0);
    return systemMessage(code);
  }
  std::wstring cmd = L"\"" + self + L"\" --after-update";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string why;
  // Smart App Control, an antivirus or a damaged file refuse the start here (or let it begin and
  // end it at once); without the old program put back, Kivo.exe would be gone for good.
  if (!CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    why = systemMessage(GetLastError(), exeDisplayName(exe));
  } else {
    CloseHandle(pi.hThread);
    // A child still running after kStartWatchMs counts as started; ending before then counts as
    // refused.
    if (WaitForSingleObject(pi.hProcess, kStartWatchMs) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(pi.hProcess, &code);
      char hex[16];
      // The exit code is shown in hex, for example 1 as "0x1".
      snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(code));
      why = std::string("it ended at once with code ") + hex;
    }
    CloseHandle(pi.hProcess);
  }
  if (!why.empty()) {
    // the refused file goes where the download was, so a failed put-back leaves both programs there
    bool putBack = MoveFileExW(self.c_str(), fresh.c_str(), MOVEFILE_REPLACE_EXISTING) &&
                   MoveFileExW(old.c_str(), self.c_str(), 0);
    // The download path is cleared only when both moves back succeeded.
    if (putBack) DeleteFileW(fresh.c_str());
    return restartFailed(why, putBack, exeDisplayName(exe));
  }
  // The thread handle is closed at once, and the thread keeps running.
  HANDLE t = CreateThread(nullptr, 0, endSoon, nullptr, 0, nullptr);
  if (t) CloseHandle(t);
  return "";
}

void cleanupOldExe() {
  // Errors are dropped: a null err receives no message.
  std::string exe = exePath(nullptr);
  if (!exe.empty()) DeleteFileW(wide(oldPathFor(exe)).c_str());
}

osFile createDownload(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<osFile>(h);
}

bool writeDownload(osFile f, std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(f);
  while (!bytes.empty()) {
    // Each WriteFile takes at most 0x40000000 bytes, since its length is a DWORD. A 3 GiB view
    // takes three writes, and a zero-byte write counts as failure so the loop cannot spin.
    DWORD want = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data(), want, &wrote, nullptr) || wrote == 0) return false;
    bytes.remove_prefix(wrote);
  }
  return true;
}

bool closeDownload(osFile f) { return CloseHandle(reinterpret_cast<HANDLE>(f)) != 0; }

void removeDownload(const std::string& path) { DeleteFileW(wide(path).c_str()); }

// The download is unpacked wherever its user likes, and the swap is how it is kept current.
bool packageOwns(const std::string&) { return false; }

}  // namespace kivo
