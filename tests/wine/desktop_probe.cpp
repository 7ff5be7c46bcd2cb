// Drives the Windows desktop files under Wine, one action per start (desktop.sh checks what each
// did from the Linux side): the clipboard, the registry entries and the Send To shortcut, the
// dialogs and the helper pickers, the window's fallback, the console code page and the executable
// swap; and Explorer's drop of a selection on Kivo's menu verb.
#include "api/clip.h"
#include "desktop/hooks.h"
#include "api/pick.h"
#include "platform/shell.h"
#include "desktop/ui.h"
#include "window/webruntime.h"
#include "platform/shellverb.h"
#include "platform/wintext.h"
#include "platform/windows/comobject.h"
#include "api/update.h"
#include <windows.h>
#include <ole2.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace kivo;

// The process that started this one, opened to wait for; null when it is gone already.
static HANDLE parentProcess() {
  DWORD self = GetCurrentProcessId(), parent = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  CloseHandle(snap);
  return parent ? OpenProcess(SYNCHRONIZE, FALSE, parent) : nullptr;
}

// CF_HDROP as Explorer makes it: a DROPFILES header, then each path in UTF-16 with its NUL, and
// one more NUL.
static HGLOBAL hdrop(const std::vector<std::wstring>& paths) {
  size_t chars = 1;
  for (auto& p : paths) chars += p.size() + 1;
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + chars * sizeof(wchar_t));
  auto* d = static_cast<DROPFILES*>(GlobalLock(h));
  d->pFiles = sizeof(DROPFILES);
  d->fWide = TRUE;
  auto* at = reinterpret_cast<wchar_t*>(d + 1);
  for (auto& p : paths) {
    std::memcpy(at, p.c_str(), (p.size() + 1) * sizeof(wchar_t));
    at += p.size() + 1;
  }
  GlobalUnlock(h);
  return h;
}

// The selection Explorer drops on a verb's drop target: CF_HDROP in global memory, and nothing else.
// Without paths it offers no CF_HDROP at all, as a selection of items outside the file system does.
struct selection final : comObject<selection, IDataObject> {
  explicit selection(std::vector<std::wstring> p) : comObject(comId(IID_IDataObject)), paths(std::move(p)) {}
  bool isDrop(const FORMATETC* f) const {
    return !paths.empty() && f && f->cfFormat == CF_HDROP && (f->tymed & TYMED_HGLOBAL) &&
           f->dwAspect == DVASPECT_CONTENT;
  }
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* f, STGMEDIUM* m) override {
    if (!m) return E_POINTER;
    if (!isDrop(f)) return DV_E_FORMATETC;
    m->tymed = TYMED_HGLOBAL;
    m->hGlobal = hdrop(paths);
    m->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* f) override { return isDrop(f) ? S_OK : DV_E_FORMATETC; }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    if (out) out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }
  std::vector<std::wstring> paths;
};

// As Explorer runs the menu verb on a selection: the verb's object from its local server, one
// DragEnter and one Drop with all the items.
static int dropOnVerb(int argc, wchar_t** argv) {
  std::vector<std::wstring> paths;
  for (int i = 2; i < argc; ++i) paths.emplace_back(argv[i]);
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return 5;
  CLSID clsid;
  std::memcpy(&clsid, &kVerbClassId, sizeof clsid);
  IDropTarget* target = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDropTarget, reinterpret_cast<void**>(&target));
  std::printf("create=0x%08lx\n", static_cast<unsigned long>(hr));
  if (FAILED(hr)) return 1;
  auto* data = new selection(paths);
  POINTL at{0, 0};
  DWORD effect = DROPEFFECT_COPY | DROPEFFECT_LINK;
  hr = target->DragEnter(data, MK_LBUTTON, at, &effect);
  std::printf("enter=0x%08lx effect=%lu\n", static_cast<unsigned long>(hr), effect);
  effect = DROPEFFECT_COPY | DROPEFFECT_LINK;
  hr = target->Drop(data, 0, at, &effect);
  std::printf("drop=0x%08lx effect=%lu\n", static_cast<unsigned long>(hr), effect);
  // the outcome is on record before the release, which Wine's COM has been seen to hold up for
  // a minute on a loaded machine when the Kivo it started goes on to serve
  std::fflush(stdout);
  target->Release();
  data->Release();
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : 1;
}

int wmain(int argc, wchar_t** argv) {
  std::string mode = argc > 1 ? narrow(argv[1]) : "";
  std::string arg = argc > 2 ? narrow(argv[2]) : "";
  if (mode == "--after-update") {
    // as the program does, which waits for the port until the old process has ended (and the old
    // one watches the start meanwhile, to put itself back if this one ends at once)
    if (HANDLE old = parentProcess()) {
      WaitForSingleObject(old, 30000);
      CloseHandle(old);
    }
    cleanupOldExe();
    std::string exe = exePath(nullptr);
    FILE* f = _wfopen(wide(exe + ".ran").c_str(), L"w");
    if (f) { std::fputs("after-update\n", f); std::fclose(f); }
    return 0;
  }
  if (mode == "swap") {
    std::string exe = exePath(nullptr);
    std::string r = swapAndRestart(exe, updatePathFor(exe));
    std::printf("swap=[%s]\n", r.c_str());
    std::fflush(stdout);
    Sleep(5000);
    std::puts("still running: the old process did not end");
    return 3;
  }
  if (mode == "url") {
    openURL(arg);
    Sleep(3000);
    return 0;
  }
  if (mode == "clip-write") {
    systemClipWrite(arg);
    std::printf("own seq %u now %u\n", gOwnClipSeq.load(), systemClipSequence());
    Sleep(atoi(argc > 3 ? narrow(argv[3]).c_str() : "0"));
    return 0;
  }
  if (mode == "clip-read") {
    std::string t;
    bool ok = systemClipRead(&t);
    std::printf("ok=%d seq=%u text=[%s]\n", ok, systemClipSequence(), t.c_str());
    return ok ? 0 : 1;
  }
  if (mode == "clip-secret") {
    // as a password manager leaves it: the text and a marker beside it ("exclude", "ignore", or
    // history0/history1/cloud0/cloud1 for the DWORD formats)
    std::string text = argc > 3 ? narrow(argv[3]) : "";
    std::wstring w = wide(text);
    if (!OpenClipboard(nullptr)) return 4;
    EmptyClipboard();
    HGLOBAL t = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * 2);
    std::memcpy(GlobalLock(t), w.c_str(), (w.size() + 1) * 2);
    GlobalUnlock(t);
    SetClipboardData(CF_UNICODETEXT, t);
    const wchar_t* name = arg == "exclude"    ? L"ExcludeClipboardContentFromMonitorProcessing"
                          : arg == "ignore"   ? L"Clipboard Viewer Ignore"
                          : arg.rfind("history", 0) == 0 ? L"CanIncludeInClipboardHistory"
                                                         : L"CanUploadToCloudClipboard";
    DWORD v = arg.back() == '1' ? 1 : 0;
    HGLOBAL m = GlobalAlloc(GMEM_MOVEABLE, sizeof v);
    std::memcpy(GlobalLock(m), &v, sizeof v);
    GlobalUnlock(m);
    SetClipboardData(RegisterClipboardFormatW(name), m);
    CloseClipboard();
    std::string got;
    bool ok = systemClipRead(&got);
    std::printf("ok=%d text=[%s]\n", ok, got.c_str());
    return 0;
  }
  if (mode == "sendto") { installSendTo(); return 0; }
  if (mode == "drop") return dropOnVerb(argc, argv);
  if (mode == "warn") { installDesktop(); alert("Kivo", arg); return 0; }
  if (mode == "dialog") {
    std::vector<std::string> p;
    bool ok = nativeDialog(false, &p);
    std::printf("answered=%d n=%zu\n", ok, p.size());
    for (auto& s : p) std::printf("path=%s\n", s.c_str());
    return 0;
  }
  if (mode == "backup-pick" || mode == "backup-folder") {
    std::vector<std::string> p = mode == "backup-pick" ? backupPicker() : backupFolderPicker();
    for (auto& s : p) std::printf("path=%s\n", s.c_str());
    std::printf("n=%zu\n", p.size());
    return 0;
  }
  if (mode == "window") {
    bool ok = runWindow("http://localhost:8765/?k=x");
    std::printf("window=%d\n", ok);
    return 0;
  }
  if (mode == "codepage") {
    // what a console program started from here writes in
    std::printf("%u\n", GetOEMCP());
    return 0;
  }
  if (mode == "console") {
    std::string out;
    int rc = runCapture({"cmd", "/c", arg}, &out, nullptr, true);
    std::printf("rc=%d raw=%zu text=[%s]\n", rc, out.size(), consoleText(out).c_str());
    return 0;
  }
  std::puts("modes: clip-write clip-read clip-secret sendto drop warn dialog backup-pick backup-folder window codepage console url swap");
  return 2;
}
