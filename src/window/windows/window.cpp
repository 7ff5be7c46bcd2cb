#include "desktop/ui.h"

#include "api/quit.h"

#include "base/icon.h"
#include "base/log.h"
#include "window/placement.h"
#include "window/webruntime.h"
#include "platform/foreground.h"
#include "platform/wintext.h"
#include "platform/windows/comobject.h"

#include <windows.h>

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivo {

// ---- The web view host: a Win32 window with an Edge WebView2 view filling it ----
//
// The runtime is reached through its loader library, loaded when the window is made, so a machine
// without it only loses the window. Its interfaces are declared here as far as they are used: each
// lists its methods in the runtime's order up to the last one called, and the others hold their
// place only.
namespace {

struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
};

struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown*, INT64*) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int*) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2**) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent, IUnknown* done) = 0;
};

const int kMoveFocusProgrammatic = 0;

// The runtime answers its two creation steps through a completion object of this shape; it asks
// the object for the handler interface it expects, and gets nothing else.
template <class T>
struct completion final : comObject<completion<T>, IUnknown> {
  completion(const interfaceId& id, std::function<void(HRESULT, T*)> f)
      : comObject<completion<T>, IUnknown>(id), fn(std::move(f)) {}
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, T* value) {
    if (fn) fn(result, value);
    return S_OK;
  }
  std::function<void(HRESULT, T*)> fn;
};

// The view's ProcessFailed event arrives through a handler of the same shape, with the view and
// the failure's description.
struct failedHandler final : comObject<failedHandler, IUnknown> {
  explicit failedHandler(std::function<void(int)> f) : comObject(kProcessFailedHandlerId), fn(std::move(f)) {}
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
    int kind = -1;
    if (args) args->get_ProcessFailedKind(&kind);
    if (fn) fn(kind);
    return S_OK;
  }
  std::function<void(int)> fn;
};

using loaderEntryFn = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options,
                                                  IUnknown* done);
using runtimeEntryFn = HRESULT(STDMETHODCALLTYPE*)(bool, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
                                                   IUnknown* done);
const int kInstalledRuntime = 0;

// One value of a key in the 32-bit view, where the runtime's updater writes; "" when absent.
std::string registryText(HKEY hive, const char* key, const wchar_t* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(hive, wide(key).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &k) != ERROR_SUCCESS) return "";
  wchar_t buf[1024];
  DWORD bytes = sizeof buf - sizeof(wchar_t);
  LSTATUS rc = RegGetValueW(k, nullptr, name, RRF_RT_REG_SZ, nullptr, buf, &bytes);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return "";
  return narrow(std::wstring(buf, bytes / sizeof(wchar_t)).c_str());
}

webViewInstall installIn(HKEY hive) {
  return {registryText(hive, kWebViewClientsKey, L"pv"), registryText(hive, kWebViewClientStateKey, L"EBWebView")};
}

std::string exeFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  size_t slash = buf.find_last_of(L"\\/");
  return slash == std::wstring::npos ? "" : narrow(buf.substr(0, slash));
}

// Starts making the environment through the first DLL that loads and has its entry; false when none
// does (no web view on this machine) or the start itself failed.
bool startEnvironment(const std::wstring& userData, IUnknown* done) {
  for (auto const& dll : webViewCandidates(exeFolder(), installIn(HKEY_CURRENT_USER), installIn(HKEY_LOCAL_MACHINE))) {
    // a full path: the DLL's own dependencies are looked for beside it, not along the search path
    HMODULE m = LoadLibraryExW(wide(dll.path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m) continue;
    HRESULT hr;
    if (dll.kind == webViewDllKind::loader) {
      auto entry = reinterpret_cast<loaderEntryFn>(reinterpret_cast<void (*)()>(GetProcAddress(m, kLoaderEntry)));
      if (!entry) continue;
      hr = entry(nullptr, userData.c_str(), nullptr, done);
    } else {
      auto entry = reinterpret_cast<runtimeEntryFn>(reinterpret_cast<void (*)()>(GetProcAddress(m, kRuntimeEntry)));
      if (!entry) continue;
      hr = entry(true, kInstalledRuntime, userData.c_str(), nullptr, done);
    }
    if (SUCCEEDED(hr)) return true;
    logLine("web view start through %s failed: 0x%lx", dll.path.c_str(), static_cast<unsigned long>(hr));
  }
  return false;
}

const UINT kRunMessage = WM_APP + 1;
const UINT kRecreateMessage = WM_APP + 2;
const wchar_t* const kWindowClass = kWindowClassName;
// The outer size at 100 %, scaled for the monitor and cut to its work area (placeWindow).
const int kWidth = 980, kHeight = 900;

struct webView {
  HWND window = nullptr;
  ICoreWebView2Controller* controller = nullptr;
  ICoreWebView2* view = nullptr;
  std::wstring userData;
  std::string url;  // navigated to again after a failure
  bool shown = false;  // the window came up with its view; closing it ends the program
};

void fitView(webView* v) {
  RECT r;
  if (v && v->controller && GetClientRect(v->window, &r)) v->controller->put_Bounds(r);
}

// The monitor's DPI through shcore (Windows 8.1 and later); the system's before that.
unsigned monitorDpi(HMONITOR m) {
  using dpiFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static dpiFn fn = [] {
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shcore ? reinterpret_cast<dpiFn>(reinterpret_cast<void (*)()>(GetProcAddress(shcore, "GetDpiForMonitor")))
                  : nullptr;
  }();
  UINT x = 0, y = 0;
  if (fn && SUCCEEDED(fn(m, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x) return x;
  HDC dc = GetDC(nullptr);
  int sys = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (dc) ReleaseDC(nullptr, dc);
  return sys > 0 ? static_cast<unsigned>(sys) : 96;
}

// The window opens on the monitor the user is working on: the one under the pointer.
pxRect openingRect() {
  POINT at{0, 0};
  GetCursorPos(&at);
  HMONITOR m = MonitorFromPoint(at, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  pxRect work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (m && GetMonitorInfoW(m, &mi)) work = {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom};
  return placeWindow(work, m ? monitorDpi(m) : 96, kWidth, kHeight);
}

bool attachView(webView* v);
void releaseView(webView* v);

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* v = reinterpret_cast<webView*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  switch (msg) {
    case kRunMessage: {
      std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
      try {
        (*fn)();
      } catch (const std::exception& e) {
        logLine("window task failed: %s", e.what());
      } catch (...) {
        logLine("window task failed");
      }
      return 0;
    }
    case kRecreateMessage:
      // not from inside the failed view's own event: its controller is let go here
      if (v) {
        releaseView(v);
        if (attachView(v)) {
          v->view->Navigate(wide(v->url).c_str());
          logLine("web view made again after its browser process ended");
        } else {
          logLine("web view could not be made again");
        }
      }
      return 0;
    case WM_SIZE:
      // a minimised window's page stops its timers and drawing: the view is told it is hidden
      if (v && v->controller) v->controller->put_IsVisible(wp == SIZE_MINIMIZED ? FALSE : TRUE);
      if (wp != SIZE_MINIMIZED) fitView(v);
      return 0;
    case WM_MOVE:
      // drop-downs and tooltips of the page are placed from the window's position
      if (v && v->controller) v->controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_DPICHANGED: {
      // moved to a monitor of another scale: Windows suggests the rectangle that keeps its size
      auto* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(h, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE && v && v->controller) v->controller->MoveFocus(kMoveFocusProgrammatic);
      return 0;
    case WM_CLOSE: {
      // Windows sends WM_CLOSE for the close button, Alt+F4 and the taskbar's Close window; the
      // default destroys the window. Asked first when turning off would cut a transfer: No
      // (the default button) keeps it.
      std::string question = quitQuestion(quitSituationNow());
      if (!question.empty() &&
          MessageBoxW(h, wide(question).c_str(), L"Kivo", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        return 0;
      DestroyWindow(h);
      return 0;
    }
    case WM_DESTROY:
      // a window whose view never came up is torn down quietly; the fallback takes over
      if (v && v->shown) PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

// The program's icon resource, or the same picture drawn when the build carries none.
HICON programIcon(int size) {
  HICON res = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (res) return res;
  std::vector<uint8_t> px = drawIcon(size);
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof bi;
  bi.bV5Width = size;
  bi.bV5Height = -size;
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour =
      CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour) return nullptr;
  auto* out = static_cast<uint8_t*>(bits);
  for (size_t i = 0; i < px.size(); i += 4) {
    out[i] = px[i + 2];
    out[i + 1] = px[i + 1];
    out[i + 2] = px[i];
    out[i + 3] = px[i + 3];
  }
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmMask = mask;
  ii.hbmColor = colour;
  HICON icon = CreateIconIndirect(&ii);
  DeleteObject(mask);
  DeleteObject(colour);
  return icon;
}


void releaseView(webView* v) {
  if (v->view) v->view->Release();
  if (v->controller) {
    v->controller->Close();
    v->controller->Release();
  }
  v->view = nullptr;
  v->controller = nullptr;
}

void destroyView(webView* v) {
  if (!v) return;
  releaseView(v);
  if (v->window && IsWindow(v->window)) DestroyWindow(v->window);
  delete v;
}

// When a process of the view fails: a dead browser process leaves a blank window for good unless
// the view is made anew (on a real Windows the runtime may end it on an update or a crash); a
// renderer's end only needs the page loaded again.
void watchFailures(webView* v) {
  auto* h = new failedHandler([v](int kind) {
    switch (recoveryFor(kind)) {
      case viewRecovery::recreate:
        logLine("web view's browser process ended");
        PostMessageW(v->window, kRecreateMessage, 0, 0);
        break;
      case viewRecovery::reload:
        logLine("web view's page process failed (%d): loading it again", kind);
        if (v->view) v->view->Navigate(wide(v->url).c_str());
        break;
      case viewRecovery::none:
        break;
    }
  });
  INT64 token = 0;
  v->view->add_ProcessFailed(h, &token);
  h->Release();
}

// Makes the environment and the view inside v's window, waiting on this thread's messages; false
// when the runtime is missing or the view cannot be made.
bool attachView(webView* v) {
  enum { pending, ready, failed } state = pending;
  auto* onController = new completion<ICoreWebView2Controller>(kControllerCompletedId, [&](HRESULT hr, ICoreWebView2Controller* c) {
    if (FAILED(hr) || !c) {
      state = failed;
      return;
    }
    c->AddRef();
    v->controller = c;
    if (FAILED(c->get_CoreWebView2(&v->view)) || !v->view) {
      state = failed;
      return;
    }
    ICoreWebView2Settings* s = nullptr;
    if (SUCCEEDED(v->view->get_Settings(&s)) && s) {
      s->put_AreDevToolsEnabled(FALSE);
      s->put_AreDefaultContextMenusEnabled(FALSE);
      s->Release();
    }
    state = ready;
  });
  auto* onEnvironment = new completion<ICoreWebView2Environment>(kEnvironmentCompletedId, [&](HRESULT hr, ICoreWebView2Environment* env) {
    if (FAILED(hr) || !env || FAILED(env->CreateCoreWebView2Controller(v->window, onController))) state = failed;
  });
  if (!startEnvironment(v->userData, onEnvironment)) state = failed;
  // both steps answer through this thread's messages
  MSG msg;
  while (state == pending && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // the runtime may keep them and answer late, when this frame is gone
  onEnvironment->fn = nullptr;
  onController->fn = nullptr;
  onEnvironment->Release();
  onController->Release();
  if (state != ready) {
    releaseView(v);
    return false;
  }
  watchFailures(v);
  fitView(v);
  v->controller->put_IsVisible(IsIconic(v->window) ? FALSE : TRUE);
  return true;
}

// Makes the window with its view on the calling (main) thread; null when the runtime is missing or
// the view cannot be made.
webView* createView(const std::wstring& userData) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = inst;
  wc.hIcon = programIcon(GetSystemMetrics(SM_CXICON));
  wc.hIconSm = programIcon(GetSystemMetrics(SM_CXSMICON));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);

  pxRect at = openingRect();
  auto* v = new webView;
  v->userData = userData;
  v->window = CreateWindowExW(0, kWindowClass, L"Kivo", WS_OVERLAPPEDWINDOW, at.left, at.top, at.width(), at.height(),
                              nullptr, nullptr, inst, nullptr);
  if (!v->window) {
    delete v;
    return nullptr;
  }
  SetWindowLongPtrW(v->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(v));
  if (!attachView(v)) {
    destroyView(v);
    return nullptr;
  }
  v->shown = true;
  ShowWindow(v->window, SW_SHOWNORMAL);
  UpdateWindow(v->window);
  SetForegroundWindow(v->window);
  fitView(v);
  v->controller->MoveFocus(kMoveFocusProgrammatic);
  return v;
}

HWND viewHandle(webView* v) { return v->window; }

void navigateView(webView* v, const std::string& url) {
  v->url = url;
  v->view->Navigate(wide(url).c_str());
}

void runView(webView*) {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void dispatchTo(HWND h, std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  if (PostMessageW(h, kRunMessage, 0, reinterpret_cast<LPARAM>(p))) return;
  // the window is gone (or its queue full): run it here, as before the window, rather than leave
  // a request waiting for it for ever
  std::unique_ptr<std::function<void()>> own(p);
  (*own)();
}

// ---- end of the web view host ----

std::wstring webViewFolder() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
  std::wstring base = (n > 0 && n < MAX_PATH) ? std::wstring(buf, n) + L"\\" : std::wstring();
  return base + L"Kivo\\WebView";
}

}  // namespace

bool runWindow(const std::string& url) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::unique_ptr<webView, void (*)(webView*)> v(createView(webViewFolder()), destroyView);
  if (!v) return false;
  HWND h = viewHandle(v.get());
  publishWindow(
      h, [h](std::function<void()> fn) { dispatchTo(h, std::move(fn)); },
      [h] {
        dispatchTo(h, [h] {
          // SW_RESTORE would also take a maximised window back to its smaller size
          ShowWindow(h, IsIconic(h) ? SW_RESTORE : SW_SHOW);
          SetForegroundWindow(h);
        });
      });
  navigateView(v.get(), url);
  runView(v.get());
  return true;
}

}  // namespace kivo
