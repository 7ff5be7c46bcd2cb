/*
 * Holds one shared clipboard record under clipMu, fed from two sides: phone POSTs, which also go
 * to the system clipboard, and a watcher that polls the system clipboard's sequence number every
 * 700 ms. setClip bumps seq only on a real change, so a reader can tell new text by seq alone. The
 * system clipboard is reached only through the desktop hooks; without them the sequence reads 0,
 * and nothing is read or written. resetClip is registered with onReset when the program's statics
 * are set up.
 */
#include "api/clip.h"

#include "desktop/hooks.h"
#include "http/reply.h"
#include "stores/settings.h"
#include "base/resets.h"
#include "platform/utf8.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

namespace kivo {

std::atomic<uint32_t> gOwnClipSeq{0};

namespace {

std::mutex clipMu;
clipRecord clip;  // guarded by clipMu

bool isBlank(const std::string& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

}  // namespace

bool setClip(const std::string& text, const std::string& from) {
  std::lock_guard lk(clipMu);
  if (text == clip.text) return false;
  clip.text = text;
  clip.from = from;
  clip.at = static_cast<int64_t>(time(nullptr));
  ++clip.seq;
  return true;
}

clipRecord getClip() {
  std::lock_guard lk(clipMu);
  return clip;
}

void handleClip(request& r, response& w) {
  if (!getSettings().clipboard) {
    writeJSON(w, json{{"off", true}});
    return;
  }
  if (r.method == "POST") {
    // the cut at 1 MiB may split a character; the record only ever holds text
    std::string text = validUTF8(readBodyUpTo(r, kMaxClipPost));
    // An empty body, or one that is empty after validUTF8, leaves both the record and the system
    // clipboard alone.
    if (!text.empty()) {
      setClip(text, "phone");
      writeSystemClipboard(text);
    }
    writeJSON(w, json{{"ok", true}});
    return;
  }
  // The fields are read under one lock, so seq, text, from and at all belong to the same change.
  std::lock_guard lk(clipMu);
  writeJSON(w, json{{"seq", clip.seq}, {"text", clip.text}, {"from", clip.from}, {"at", clip.at}});
}

bool clipWatchStep(uint32_t* last) {
  uint32_t now = clipboardSequence();
  if (now == *last) return false;
  // a skipped change stays skipped: turning the bridge on later does not pick it up
  *last = now;
  // A sequence equal to gOwnClipSeq marks the program's own write, so a phone's text is not taken
  // back as the laptop's.
  if (!getSettings().clipboard || now == gOwnClipSeq.load()) return false;
  std::string text;
  if (!readClipboard(&text) || isBlank(text)) return false;
  return setClip(text, "laptop");
}

void watchClipboard() {
  uint32_t last = clipboardSequence();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    clipWatchStep(&last);
  }
}

uint32_t clipboardSequence() {
  const desktopHooks* d = desktop();
  return d && d->clipboardSequence ? d->clipboardSequence() : 0;
}

bool readClipboard(std::string* text) {
  const desktopHooks* d = desktop();
  return d && d->readClipboard && d->readClipboard(text);
}

void writeSystemClipboard(const std::string& text) {
  const desktopHooks* d = desktop();
  if (d && d->writeClipboard) d->writeClipboard(text);
}

void resetClip() {
  std::lock_guard lk(clipMu);
  clip = clipRecord{};
  gOwnClipSeq.store(0);
}

namespace {
const bool registered = onReset(resetClip);
}

}  // namespace kivo
