#include "api/pick.h"

#include "base/log.h"
#include "desktop/ui.h"
#include "platform/wintext.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>
#include <thread>
#include <vector>

namespace kivo {

namespace {

template <class T>
struct released {
  T* p = nullptr;
  ~released() {
    if (p) p->Release();
  }
};

// The system's own open dialog (the one Explorer's users know, with the navigation pane and
// search), in this process: folders through the same dialog with FOS_PICKFOLDERS instead of the
// old tree dialog, and no helper program. Paths of any length come back whole (no fixed buffer).
bool showDialog(bool folder, std::vector<std::string>* paths) {
  released<IFileOpenDialog> dlg;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(&dlg.p));
  if (FAILED(hr)) {
    logLine("file dialog error 0x%lx", static_cast<unsigned long>(hr));
    return false;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dlg.p->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
  options |= folder ? FOS_PICKFOLDERS : FOS_ALLOWMULTISELECT | FOS_FILEMUSTEXIST;
  dlg.p->SetOptions(options);
  dlg.p->SetTitle(wide(folder ? kPickFolderTitle : kPickFilesTitle).c_str());
  // Downloads unless the dialog remembers where this user chose last
  released<IShellItem> downloads;
  if (SUCCEEDED(SHGetKnownFolderItem(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, IID_IShellItem,
                                     reinterpret_cast<void**>(&downloads.p))))
    dlg.p->SetDefaultFolder(downloads.p);

  hr = dlg.p->Show(static_cast<HWND>(windowHandle()));
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
    paths->clear();
    return true;
  }
  if (FAILED(hr)) {
    logLine("file dialog error 0x%lx", static_cast<unsigned long>(hr));
    return false;
  }
  released<IShellItemArray> items;
  if (FAILED(hr = dlg.p->GetResults(&items.p))) {
    logLine("file dialog error 0x%lx", static_cast<unsigned long>(hr));
    return false;
  }
  DWORD n = 0;
  items.p->GetCount(&n);
  paths->clear();
  for (DWORD i = 0; i < n; ++i) {
    released<IShellItem> item;
    wchar_t* path = nullptr;
    if (SUCCEEDED(items.p->GetItemAt(i, &item.p)) && SUCCEEDED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &path)))
      paths->push_back(narrow(path));
    CoTaskMemFree(path);
  }
  return true;
}

}  // namespace

bool nativeDialog(bool folder, std::vector<std::string>* paths) {
  // The dialog needs a single-threaded apartment: the window's thread has one; a thread of the
  // other kind (no window: a request's thread) shows it from a thread of its own.
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (init == RPC_E_CHANGED_MODE) {
    bool answered = false;
    std::thread([&] { answered = nativeDialog(folder, paths); }).join();
    return answered;
  }
  bool answered = showDialog(folder, paths);
  if (SUCCEEDED(init)) CoUninitialize();
  return answered;
}

}  // namespace kivo
