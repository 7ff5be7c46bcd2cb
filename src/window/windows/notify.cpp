#include "window/notify.h"

#include "base/log.h"
#include "desktop/ui.h"
#include "platform/shell.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdlib>
#include <cstring>

namespace kivo {

void (*gOpenArrived)(const std::string& path) = [](const std::string& path) { shellExecute("open", path, ""); };

namespace {

constexpr UINT kTrayMessage = WM_APP + 7;
constexpr UINT kIconId = 1;
HWND gTray = nullptr;   // the notification area's message window; the window's thread only
std::string gLastPath;  // the file of the latest balloon; the window's thread only

// With NOTIFYICON_VERSION_4 the event is in the low word: a click on the balloon (or on its toast
// in the Action Center of Windows 10 and 11) arrives as NIN_BALLOONUSERCLICK.
LRESULT CALLBACK trayProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kTrayMessage && LOWORD(lp) == NIN_BALLOONUSERCLICK && !gLastPath.empty()) gOpenArrived(gLastPath);
  return DefWindowProcW(h, msg, wp, lp);
}

void removeIcon() {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = gTray;
  d.uID = kIconId;
  Shell_NotifyIconW(NIM_DELETE, &d);
}

// The notification area's icon, added once: a balloon belongs to an icon there. It goes when the
// program ends, or Windows would keep showing it until the pointer passes over it.
bool ensureIcon(std::string* why) {
  if (gTray) return true;
  HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = trayProc;
  wc.hInstance = self;
  wc.lpszClassName = L"KivoNotificationArea";
  RegisterClassW(&wc);
  HWND h = CreateWindowExW(0, wc.lpszClassName, L"Kivo", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, self, nullptr);
  if (!h) {
    *why = "no window for the notification area (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = h;
  d.uID = kIconId;
  d.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  d.uCallbackMessage = kTrayMessage;
  d.hIcon = LoadIconW(self, MAKEINTRESOURCEW(1));
  std::u16string tip = fitUTF16("Kivo", sizeof d.szTip / sizeof d.szTip[0]);
  std::memcpy(d.szTip, tip.c_str(), (tip.size() + 1) * sizeof(char16_t));
  if (!Shell_NotifyIconW(NIM_ADD, &d)) {
    DestroyWindow(h);
    *why = "the notification area took no icon";
    return false;
  }
  d.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &d);
  gTray = h;
  std::atexit(removeIcon);
  return true;
}

}  // namespace

bool showArrival(const arrivalNote& note, std::string* why) {
  if (!ensureIcon(why)) return false;
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = gTray;
  d.uID = kIconId;
  d.uFlags = NIF_INFO;
  d.dwInfoFlags = NIIF_INFO;
  std::u16string title = fitUTF16(note.title, sizeof d.szInfoTitle / sizeof d.szInfoTitle[0]);
  std::u16string body = fitUTF16(note.body, sizeof d.szInfo / sizeof d.szInfo[0]);
  std::memcpy(d.szInfoTitle, title.c_str(), (title.size() + 1) * sizeof(char16_t));
  std::memcpy(d.szInfo, body.c_str(), (body.size() + 1) * sizeof(char16_t));
  if (!Shell_NotifyIconW(NIM_MODIFY, &d)) {
    *why = "the notification area showed no balloon";
    return false;
  }
  gLastPath = note.path;
  return true;
}

void notifyArrival(const arrivalNote& note) {
  runOnUI([note] {
    // in front, the page's own toast says it
    HWND w = static_cast<HWND>(windowHandle());
    if (w && GetForegroundWindow() == w) return;
    std::string why;
    if (!showArrival(note, &why)) logLine("arrival notification failed: %s", why.c_str());
  });
}

}  // namespace kivo
