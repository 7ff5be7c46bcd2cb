#include "api/clip.h"

#include "api/clipsecret.h"
#include "platform/utf8.h"
#include "api/pick.h"
#include "desktop/ui.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace kivo {

// GTK lives on the window's thread: every clipboard call goes there through the run-on-UI hook,
// and before the window exists (or without a display) the clipboard is out of reach.

namespace {

std::atomic<uint32_t> gSeq{0};
std::atomic<bool> gAttached{false};
std::mutex attachMu;
int pendingOwn = 0;  // own writes whose owner change has not come in yet; window thread only

bool onUIThread() { return windowHandle() && g_main_context_is_owner(g_main_context_default()); }

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

void onOwnerChange(GtkClipboard*, GdkEvent* ev, gpointer) {
  uint32_t next = gSeq.load() + 1;
  if (next == 0) next = 1;  // 0 stands for "out of reach"
  GdkWindow* owner = ev ? ev->owner_change.owner : nullptr;
  bool ours = owner && gdk_window_get_window_type(owner) != GDK_WINDOW_FOREIGN;
  // the first change taken by one of our windows after a write is that write; a copy made in the
  // window's own page is not
  if (pendingOwn > 0 && ours) {
    --pendingOwn;
    gOwnClipSeq.store(next);
  }
  gSeq.store(next);
}

bool attached() {
  if (gAttached.load()) return true;
  if (!windowHandle()) return false;
  std::lock_guard lk(attachMu);
  if (gAttached.load()) return true;
  bool ok = false;
  runOnUIWait([&ok] {
    GdkDisplay* d = onUIThread() ? gdk_display_get_default() : nullptr;
    if (!d || !gdk_display_supports_selection_notification(d)) return;
    g_signal_connect(board(), "owner-change", G_CALLBACK(onOwnerChange), nullptr);
    // The request for owner changes waits in the connection's buffer until the loop next flushes:
    // a copy made before the server has it would never be heard of. A round trip settles it.
    gdk_display_sync(d);
    ok = true;
  });
  gAttached.store(ok);
  return ok;
}

struct textWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string text;
};

void finish(textWait& w, bool ok, std::string text) {
  std::lock_guard lk(w.mu);
  w.ok = ok;
  w.text = std::move(text);
  w.done = true;
  w.cv.notify_all();
}

using waitRef = std::shared_ptr<textWait>;

void onText(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<waitRef> w(static_cast<waitRef*>(data));
  if (!text || strlen(text) > kMaxClipRead) {
    finish(**w, false, "");
  } else {
    finish(**w, true, text);
  }
}

// The UTF-8 target as it is, so that an inner NUL ends the text and the size is judged before any
// conversion; other text targets go through GTK's conversion.
void onContents(GtkClipboard* cb, GtkSelectionData* sel, gpointer data) {
  std::unique_ptr<waitRef> w(static_cast<waitRef*>(data));
  const guchar* bytes = sel ? gtk_selection_data_get_data(sel) : nullptr;
  gint len = sel ? gtk_selection_data_get_length(sel) : -1;
  if (!bytes || len < 0) {
    gtk_clipboard_request_text(cb, onText, w.release());
    return;
  }
  if (static_cast<size_t>(len) > kMaxClipRead) {
    finish(**w, false, "");
    return;
  }
  std::string_view raw(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
  finish(**w, true, validUTF8(raw.substr(0, raw.find('\0'))));
}

// A password manager offers "x-kde-passwordManagerHint" = "secret" beside the text: then the text
// is not read. The hint is asked for only when the owner lists it, so an owner that never answers
// for targets it lacks costs no wait.
void onHint(GtkClipboard* cb, GtkSelectionData* sel, gpointer data) {
  std::unique_ptr<waitRef> w(static_cast<waitRef*>(data));
  const guchar* bytes = sel ? gtk_selection_data_get_data(sel) : nullptr;
  gint len = sel ? gtk_selection_data_get_length(sel) : -1;
  clipMarkers m;
  if (bytes && len >= 0) m.passwordManagerHint = std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
  if (isSecretClip(m)) {
    finish(**w, false, "");
    return;
  }
  gtk_clipboard_request_contents(cb, gdk_atom_intern_static_string("UTF8_STRING"), onContents, w.release());
}

void onTargets(GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer data) {
  GdkAtom hint = gdk_atom_intern_static_string("x-kde-passwordManagerHint");
  for (gint i = 0; atoms && i < n; ++i) {
    if (atoms[i] == hint) {
      gtk_clipboard_request_contents(cb, hint, onHint, data);
      return;
    }
  }
  gtk_clipboard_request_contents(cb, gdk_atom_intern_static_string("UTF8_STRING"), onContents, data);
}

}  // namespace

uint32_t systemClipSequence() { return attached() ? gSeq.load() : 0; }

bool systemClipRead(std::string* text) {
  if (!attached()) return false;
  auto w = std::make_shared<textWait>();
  runOnUI([w] {
    if (!onUIThread()) {
      finish(*w, false, "");
      return;
    }
    gtk_clipboard_request_targets(board(), onTargets, new waitRef(w));
  });
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->done; });
  if (!w->ok) return false;
  *text = std::move(w->text);
  return true;
}

void systemClipWrite(const std::string& text) {
  if (!attached()) return;
  std::string t = validUTF8(text);
  runOnUIWait([&t] {
    if (!onUIThread()) return;
    gtk_clipboard_set_text(board(), t.data(), static_cast<gint>(t.size()));
    ++pendingOwn;
  });
}

}  // namespace kivo
