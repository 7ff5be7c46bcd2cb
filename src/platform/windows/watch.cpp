#include "platform/watch.h"

#include "platform/wintext.h"

#include <windows.h>

namespace kivo {

// One change request is always outstanding on the folder; a look collects what it gathered
// without waiting and asks again.
struct folderWatch {
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  alignas(DWORD) char buf[16384];
  bool lost = false;  // the folder went away or cannot be watched any more
};

namespace {

bool ask(folderWatch& w) {
  w.ov = OVERLAPPED{};
  w.ov.hEvent = w.event;
  return ReadDirectoryChangesW(w.dir, w.buf, sizeof w.buf, FALSE,
                               FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                   FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                   FILE_NOTIFY_CHANGE_LAST_WRITE,
                               nullptr, &w.ov, nullptr);
}

}  // namespace

void folderWatchCloser::operator()(folderWatch* w) const {
  if (w->dir != INVALID_HANDLE_VALUE) {
    // the request must be over before its buffer goes
    if (!w->lost && CancelIoEx(w->dir, &w->ov)) {
      DWORD n = 0;
      GetOverlappedResult(w->dir, &w->ov, &n, TRUE);
    }
    CloseHandle(w->dir);
  }
  if (w->event) CloseHandle(w->event);
  delete w;
}

folderWatchPtr watchFolder(const std::string& dir) {
  folderWatchPtr w(new folderWatch);
  w->dir = CreateFileW(wide(dir).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (w->dir == INVALID_HANDLE_VALUE) return nullptr;
  w->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!w->event || !ask(*w)) {
    w->lost = true;
    return nullptr;
  }
  return w;
}

bool folderChanged(folderWatch& w) {
  if (w.lost) return true;
  DWORD n = 0;
  if (!GetOverlappedResult(w.dir, &w.ov, &n, FALSE)) {
    if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
    w.lost = true;
    return true;
  }
  // nothing in the buffer: more changed than it could hold
  bool changed = n == 0;
  for (DWORD off = 0; n > 0 && off < n;) {
    auto* e = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(w.buf + off);
    if (e->FileNameLength == 0 || e->FileName[0] != L'.') changed = true;
    if (e->NextEntryOffset == 0) break;
    off += e->NextEntryOffset;
  }
  if (!ask(w)) {
    w.lost = true;
    return true;
  }
  return changed;
}

}  // namespace kivo

// ---- trees ----

namespace kivo {

// Windows watches a folder with everything below it through one handle (the subtree flag of
// ReadDirectoryChangesW): a change anywhere below comes with its path relative to the root, and a
// burst too large for the buffer comes as an empty report, which counts as a change. A new entry in
// a subfolder also changes that subfolder's time, which is reported under the subfolder's name:
// a dot-file there costs one walk more, nothing worse.
struct treeWatch {
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  alignas(DWORD) char buf[32768];
  bool lost = false;
};

namespace {

bool askTree(treeWatch& w) {
  w.ov = OVERLAPPED{};
  w.ov.hEvent = w.event;
  return ReadDirectoryChangesW(w.dir, w.buf, sizeof w.buf, TRUE,
                               FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                   FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                   FILE_NOTIFY_CHANGE_LAST_WRITE,
                               nullptr, &w.ov, nullptr);
}

}  // namespace

void treeWatchCloser::operator()(treeWatch* w) const {
  if (w->dir != INVALID_HANDLE_VALUE) {
    if (!w->lost && CancelIoEx(w->dir, &w->ov)) {
      DWORD n = 0;
      GetOverlappedResult(w->dir, &w->ov, &n, TRUE);
    }
    CloseHandle(w->dir);
  }
  if (w->event) CloseHandle(w->event);
  delete w;
}

treeWatchPtr watchTree(const std::string& root) {
  treeWatchPtr w(new treeWatch);
  w->dir = CreateFileW(wide(root).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (w->dir == INVALID_HANDLE_VALUE) return nullptr;
  w->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!w->event || !askTree(*w)) {
    w->lost = true;
    return nullptr;
  }
  return w;
}

bool watchTreeFolder(treeWatch&, const std::string&) { return true; }

bool treeChanged(treeWatch& w) {
  if (w.lost) return true;
  DWORD n = 0;
  if (!GetOverlappedResult(w.dir, &w.ov, &n, FALSE)) {
    if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
    w.lost = true;
    return true;
  }
  bool changed = n == 0;
  for (DWORD off = 0; n > 0 && off < n;) {
    auto* e = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(w.buf + off);
    std::wstring_view rel(e->FileName, e->FileNameLength / sizeof(WCHAR));
    if (visibleChange(narrow(rel))) changed = true;
    if (e->NextEntryOffset == 0) break;
    off += e->NextEntryOffset;
  }
  if (!askTree(w)) {
    w.lost = true;
    return true;
  }
  return changed;
}

}  // namespace kivo
