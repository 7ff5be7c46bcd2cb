// The Windows clipboard, worked on one thread of its own that owns a message-only window.
//
// On a real Windows, EmptyClipboard makes the window that opened the clipboard its owner; opened
// with no window, SetClipboardData then fails (the documentation says so; Wine lets it pass). And
// the owner receives messages sent while another program empties the clipboard: a window on a
// thread that never reads its messages would hold that program up. So the window lives on a
// thread that does nothing but read them, and every open, read and write runs there (which also
// keeps each open and close on one thread, as Windows ties an open clipboard to its thread).
#include "api/clip.h"

#include "api/clipsecret.h"
#include "platform/utf8.h"

#include <windows.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kivo {

namespace {

constexpr int kOpenTries = 10;
constexpr DWORD kOpenPauseMs = 30;
const UINT kTaskMessage = WM_APP + 7;

LRESULT CALLBACK ownerProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kTaskMessage) {
    (*reinterpret_cast<std::function<void()>*>(lp))();
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

// The owner window, made once with its thread; null when it could not be made.
HWND owner() {
  static std::once_flag once;
  static HWND window = nullptr;
  std::call_once(once, [] {
    std::promise<HWND> made;
    auto got = made.get_future();
    std::thread([&made] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = ownerProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"KivoClipboardOwner";
      RegisterClassExW(&wc);
      HWND h = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
      made.set_value(h);
      if (!h) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }).detach();
    window = got.get();
  });
  return window;
}

// Runs fn on the owner's thread and returns when it has run; on the calling thread when there is
// no owner window.
void onOwnerThread(std::function<void()> fn) {
  HWND h = owner();
  if (!h) {
    fn();
    return;
  }
  SendMessageW(h, kTaskMessage, 0, reinterpret_cast<LPARAM>(&fn));
}

// Another program may hold the clipboard for a moment.
bool openClip() {
  for (int i = 0; i < kOpenTries; ++i) {
    if (OpenClipboard(owner())) return true;
    Sleep(kOpenPauseMs);
  }
  return false;
}

UINT format(const wchar_t* name) { return RegisterClipboardFormatW(name); }

std::optional<uint32_t> dwordOf(UINT fmt) {
  if (!fmt || !IsClipboardFormatAvailable(fmt)) return std::nullopt;
  HANDLE h = GetClipboardData(fmt);
  if (!h || GlobalSize(h) < sizeof(DWORD)) return std::nullopt;
  const void* p = GlobalLock(h);
  if (!p) return std::nullopt;
  DWORD v = 0;
  RtlMoveMemory(&v, p, sizeof v);
  GlobalUnlock(h);
  return v;
}

// With the clipboard open.
clipMarkers markers() {
  clipMarkers m;
  UINT exclude = format(L"ExcludeClipboardContentFromMonitorProcessing");
  UINT ignore = format(L"Clipboard Viewer Ignore");
  m.excludeFromMonitoring = exclude && IsClipboardFormatAvailable(exclude);
  m.viewerIgnore = ignore && IsClipboardFormatAvailable(ignore);
  m.canIncludeInHistory = dwordOf(format(L"CanIncludeInClipboardHistory"));
  m.canUploadToCloud = dwordOf(format(L"CanUploadToCloudClipboard"));
  return m;
}

bool readOpen(std::string* text) {
  // a password manager's copy is not the phones' business
  if (isSecretClip(markers())) return false;
  HANDLE h = GetClipboardData(CF_UNICODETEXT);
  if (!h) return false;
  SIZE_T size = GlobalSize(h);
  if (size < 2 || size > kMaxClipRead) return false;
  void* p = GlobalLock(h);
  if (!p) return false;
  std::u16string units(size / 2, u'\0');
  RtlMoveMemory(units.data(), p, units.size() * 2);
  GlobalUnlock(h);
  size_t end = units.find(u'\0');
  if (end != std::u16string::npos) units.resize(end);
  *text = utf16ToUTF8(units);
  return true;
}

}  // namespace

uint32_t systemClipSequence() { return GetClipboardSequenceNumber(); }

bool systemClipRead(std::string* text) {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return false;
  bool ok = false;
  onOwnerThread([&] {
    if (!openClip()) return;
    ok = readOpen(text);
    CloseClipboard();
  });
  return ok;
}

void systemClipWrite(const std::string& text) {
  std::u16string units = utf8ToUTF16(text);
  units.push_back(u'\0');
  SIZE_T bytes = units.size() * 2;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!block) return;
  void* p = GlobalLock(block);
  if (!p) {
    GlobalFree(block);
    return;
  }
  RtlMoveMemory(p, units.data(), bytes);
  GlobalUnlock(block);
  onOwnerThread([&] {
    if (!openClip()) {
      GlobalFree(block);
      return;
    }
    EmptyClipboard();
    // on success the clipboard owns the block
    if (!SetClipboardData(CF_UNICODETEXT, block)) GlobalFree(block);
    CloseClipboard();
    gOwnClipSeq.exchange(GetClipboardSequenceNumber());
  });
}

}  // namespace kivo
