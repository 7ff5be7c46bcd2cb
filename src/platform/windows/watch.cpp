#include "platform/watch.h"

#include "platform/wintext.h"

#include <windows.h>

#include <vector>

namespace kivo {

namespace {

// One change request is always outstanding on the folder (and, for a tree, everything below it:
// the subtree flag of ReadDirectoryChangesW); a look collects what it gathered without waiting and
// asks again.
struct changeRequest {
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  std::vector<char> buf;  // the heap's alignment is the DWORD alignment the reports need
  bool subtree = false;
  bool lost = false;  // the folder went away or cannot be watched any more
};

bool ask(changeRequest& w) {
  w.ov = OVERLAPPED{};
  w.ov.hEvent = w.event;
  return ReadDirectoryChangesW(w.dir, w.buf.data(), static_cast<DWORD>(w.buf.size()), w.subtree ? TRUE : FALSE,
                               FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                   FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                   FILE_NOTIFY_CHANGE_LAST_WRITE,
                               nullptr, &w.ov, nullptr);
}

// False when the folder cannot be watched.
bool openRequest(changeRequest& w, const std::string& dir, bool subtree, size_t bufSize) {
  w.subtree = subtree;
  w.buf.resize(bufSize);
  w.dir = CreateFileW(wide(dir).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (w.dir == INVALID_HANDLE_VALUE) return false;
  w.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!w.event || !ask(w)) {
    w.lost = true;
    return false;
  }
  return true;
}

void closeRequest(changeRequest& w) {
  if (w.dir != INVALID_HANDLE_VALUE) {
    // the request must be over before its buffer goes
    if (!w.lost && CancelIoEx(w.dir, &w.ov)) {
      DWORD n = 0;
      GetOverlappedResult(w.dir, &w.ov, &n, TRUE);
    }
    CloseHandle(w.dir);
  }
  if (w.event) CloseHandle(w.event);
}

// Whether anything that counts changed since the last look: seen says which reported names do.
template <class Seen>
bool collect(changeRequest& w, Seen seen) {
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
    auto* e = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(w.buf.data() + off);
    if (seen(std::wstring_view(e->FileName, e->FileNameLength / sizeof(WCHAR)))) changed = true;
    if (e->NextEntryOffset == 0) break;
    off += e->NextEntryOffset;
  }
  if (!ask(w)) {
    w.lost = true;
    return true;
  }
  return changed;
}

}  // namespace

struct folderWatch {
  changeRequest req;
};

void folderWatchCloser::operator()(folderWatch* w) const {
  closeRequest(w->req);
  delete w;
}

folderWatchPtr watchFolder(const std::string& dir) {
  folderWatchPtr w(new folderWatch);
  if (!openRequest(w->req, dir, false, 16384)) return nullptr;
  return w;
}

bool folderChanged(folderWatch& w) {
  return collect(w.req, [](std::wstring_view name) { return name.empty() || name[0] != L'.'; });
}

// ---- trees ----

// Windows watches a folder with everything below it through one handle (the subtree flag of
// ReadDirectoryChangesW): a change anywhere below comes with its path relative to the root, and a
// burst too large for the buffer comes as an empty report, which counts as a change. A new entry in
// a subfolder also changes that subfolder's time, which is reported under the subfolder's name:
// a dot-file there costs one walk more, nothing worse.
struct treeWatch {
  changeRequest req;
};

void treeWatchCloser::operator()(treeWatch* w) const {
  closeRequest(w->req);
  delete w;
}

treeWatchPtr watchTree(const std::string& root) {
  treeWatchPtr w(new treeWatch);
  if (!openRequest(w->req, root, true, 32768)) return nullptr;
  return w;
}

bool watchTreeFolder(treeWatch&, const std::string&) { return true; }

bool treeChanged(treeWatch& w) {
  return collect(w.req, [](std::wstring_view rel) { return visibleChange(narrow(rel)); });
}

}  // namespace kivo
