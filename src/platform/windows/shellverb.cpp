#include "platform/shellverb.h"

#include "platform/windows/comobject.h"
#include "platform/wintext.h"

#include <windows.h>
#include <ole2.h>
#include <oleidl.h>
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

// How a real Windows runs the menu entry (Explorer, Windows 10 and 11):
// - A verb with only a command line ("%1") runs one command per selected item: MultiSelectModel
//   "Player" shows the entry for any count but still starts a process for each, and the default
//   ("Document") hides the entry once more than 15 items are selected (MultipleInvokePromptMinimum).
// - A verb with a DropTarget key (value CLSID) is run by creating that object once, in or out of
//   process, and calling IDropTarget::DragEnter and Drop with a data object whose CF_HDROP lists
//   every selected item. DelegateExecute (IExecuteCommand with IObjectWithSelection) does the same
//   through more interfaces; a drop target asks the least of an exe and is the older, simpler
//   contract.
// - For a class registered with LocalServer32, COM starts that program with " -Embedding" after
//   its path and waits for it to register its class object (CoRegisterClassObject) before handing
//   the caller a proxy. Registrations under HKCU\Software\Classes are read for the user's own,
//   unelevated processes (Explorer is one), so nothing needs administrator rights; SmartScreen
//   checks programs the user opens from downloads, not a server COM starts from a registered path.
// Checked without a real Windows: the registry table and the argument handling are pure and tested
// on both systems; the server runs under Wine's COM (tests/wine/verb.sh), which starts the local
// server, marshals the data object and the drop target, and calls them as Explorer would.

namespace kivo {

namespace {

struct verbState {
  std::mutex mu;
  std::condition_variable changed;
  std::chrono::steady_clock::time_point lastCall = std::chrono::steady_clock::now();
  bool dropped = false;
  bool taken = false;  // the paths went to the hand-off: a later drop would be lost, and is refused
  std::vector<std::string> paths;
  std::string why;
  int live = 0;  // drop targets not yet released, and the callers' server locks
  bool ended = false;     // endSelection waits no longer
  bool finished = true;   // COM's side is closed
};

verbState& state() {
  static verbState* s = new verbState;  // calls may still arrive while the process ends
  return *s;
}

// Every call counts as a sign of life for the idle limit.
void touched(int liveChange = 0) {
  verbState& s = state();
  std::lock_guard lk(s.mu);
  s.live += liveChange;
  s.lastCall = std::chrono::steady_clock::now();
  s.changed.notify_all();
}

std::string hresultText(HRESULT hr) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
  return buf;
}

std::vector<std::string> dropFiles(HDROP drop) {
  std::vector<std::string> out;
  UINT n = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < n; ++i) {
    UINT len = DragQueryFileW(drop, i, nullptr, 0);
    std::wstring path(len + 1, L'\0');
    UINT got = DragQueryFileW(drop, i, path.data(), len + 1);
    path.resize(got);
    out.push_back(narrow(path));
  }
  return out;
}

// What the drop offers: every item's path, or the reason there are none.
std::vector<std::string> readDrop(IDataObject* data, std::string* why) {
  if (!data) {
    *why = "the drop carried no data";
    return {};
  }
  FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  HRESULT hr = data->GetData(&format, &medium);
  if (FAILED(hr)) {
    *why = "the selection has no file paths (" + hresultText(hr) + ")";
    return {};
  }
  std::vector<std::string> out;
  // an empty list may still read as one empty name
  if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal)
    out = selectionArguments(dropFiles(static_cast<HDROP>(medium.hGlobal)));
  ReleaseStgMedium(&medium);
  if (out.empty()) *why = "the selection listed no items";
  return out;
}

DWORD copyEffect(DWORD allowed) {
  if (allowed & DROPEFFECT_COPY) return DROPEFFECT_COPY;
  return allowed & DROPEFFECT_LINK;
}

struct dropTarget final : comObject<dropTarget, IDropTarget> {
  dropTarget() : comObject(comId(IID_IDropTarget)) { touched(+1); }
  ~dropTarget() { touched(-1); }
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject*, DWORD, POINTL, DWORD* effect) override {
    touched();
    if (effect) *effect = copyEffect(*effect);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* effect) override {
    touched();
    if (effect) *effect = copyEffect(*effect);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override {
    touched();
    return S_OK;
  }
  // Explorer waits for this call: the paths are only taken here, the hand-off comes after.
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    std::string why;
    std::vector<std::string> paths = readDrop(data, &why);
    verbState& s = state();
    std::lock_guard lk(s.mu);
    if (s.taken) {
      if (effect) *effect = DROPEFFECT_NONE;
      return E_FAIL;
    }
    s.paths.insert(s.paths.end(), paths.begin(), paths.end());
    if (s.paths.empty() && s.why.empty()) s.why = why;
    s.dropped = true;
    s.lastCall = std::chrono::steady_clock::now();
    s.changed.notify_all();
    if (effect) *effect = paths.empty() ? DROPEFFECT_NONE : copyEffect(*effect);
    return paths.empty() ? E_FAIL : S_OK;
  }
};

struct verbFactory final : comObject<verbFactory, IClassFactory> {
  verbFactory() : comObject(comId(IID_IClassFactory)) {}
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* target = new dropTarget;
    HRESULT hr = target->QueryInterface(riid, out);
    target->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    touched(lock ? +1 : -1);
    return S_OK;
  }
};

}  // namespace

bool startedToServeVerb(const std::vector<std::string>& args) { return isEmbeddingStart(args); }

// COM is served from a thread of its own in the free-threaded apartment: calls arrive on COM's
// threads without a message loop, and the main thread stays free for the window's single-threaded
// apartment when this start goes on to serve.
std::vector<std::string> receiveSelection(int idleMs, std::string* why) {
  verbState& s = state();
  {
    std::lock_guard lk(s.mu);
    s.dropped = false;
    s.taken = false;
    s.paths.clear();
    s.why.clear();
    s.ended = false;
    s.finished = false;
    s.lastCall = std::chrono::steady_clock::now();
  }
  struct outcome {
    std::vector<std::string> paths;
    std::string why;
  };
  std::promise<outcome> promise;
  std::future<outcome> got = promise.get_future();
  std::thread([&s, idleMs](std::promise<outcome> answer) {
    std::string failed;
    DWORD cookie = 0;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool com = SUCCEEDED(hr);
    if (!com) failed = "COM did not start (" + hresultText(hr) + ")";
    if (com) {
      CLSID clsid;
      std::memcpy(&clsid, &kVerbClassId, sizeof clsid);
      auto* factory = new verbFactory;
      // One caller per Kivo: a second selection, even one made at once, starts a Kivo of its own
      // rather than dropping its paths on one that has already handed its selection over.
      hr = CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie);
      factory->Release();
      if (FAILED(hr)) failed = "the drop target could not be registered (" + hresultText(hr) + ")";
    }
    if (failed.empty()) {
      std::unique_lock lk(s.mu);
      auto idle = std::chrono::milliseconds(idleMs);
      while (!s.dropped && std::chrono::steady_clock::now() - s.lastCall < idle)
        s.changed.wait_until(lk, s.lastCall + idle);
      if (!s.dropped) failed = "Explorer dropped nothing within " + std::to_string(idleMs / 1000) + " s";
    }
    if (cookie) CoRevokeClassObject(cookie);
    {
      outcome out;
      std::lock_guard lk(s.mu);
      s.taken = true;
      out.paths = selectionArguments(s.paths);
      if (out.paths.empty()) out.why = failed.empty() ? s.why : failed;
      answer.set_value(std::move(out));
    }
    // The caller lets go of the object after Drop; until then its calls still need the apartment.
    // endSelection bounds the wait.
    {
      std::unique_lock lk(s.mu);
      s.changed.wait(lk, [&] { return s.live <= 0 || s.ended; });
    }
    if (com) CoUninitialize();
    std::lock_guard lk(s.mu);
    s.finished = true;
    s.changed.notify_all();
  }, std::move(promise)).detach();
  // A program of the window subsystem counts as started once its main thread waits for messages
  // (WaitForInputIdle): under Wine the caller never got the object from a server whose main
  // thread waited otherwise. This thread waits as a window's would.
  while (got.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  outcome out = got.get();
  *why = out.why;
  return out.paths;
}

void endSelection(int ms) {
  verbState& s = state();
  std::unique_lock lk(s.mu);
  s.changed.wait_for(lk, std::chrono::milliseconds(ms), [&] { return s.live <= 0; });
  s.ended = true;
  s.changed.notify_all();
  // CoUninitialize disconnects what a caller still holds; a short bound, the caller is done anyway
  s.changed.wait_for(lk, std::chrono::seconds(2), [&] { return s.finished; });
}

}  // namespace kivo
