// The clipboard bridge: one shared text between the laptop's clipboard and the phones. The record,
// "/api/clip" and the watcher are portable; the system clipboard belongs to the desktop library.
#pragma once

#include "http/exchange.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace kivo {

inline constexpr size_t kMaxClipPost = 1 << 20;       // bytes of a POST body that are read
inline constexpr size_t kMaxClipRead = 2 << 20;       // bytes of clipboard text that are shared
inline constexpr int64_t kZeroTimeUnix = -62135596800;  // 1 January of year 1, UTC

struct clipRecord {
  int64_t seq = 0;
  std::string text;
  std::string from;  // "laptop", "phone", or "" before the first change
  int64_t at = kZeroTimeUnix;  // Unix seconds of the last change
};

// The system clipboard's sequence number right after the program's own latest write.
extern std::atomic<uint32_t> gOwnClipSeq;

// Stores text unless it equals the current text byte for byte (then nothing changes). True when
// the record changed.
bool setClip(const std::string& text, const std::string& from);
clipRecord getClip();
void handleClip(request& r, response& w);

// One look at the clipboard: when its sequence number moved from *last, takes the new text as
// "laptop" unless the bridge is off, the change is the program's own write, or the text is blank.
// True when the record changed.
bool clipWatchStep(uint32_t* last);
// The watcher task: a look every 700 ms, for ever.
void watchClipboard();

// The system clipboard through the desktop's hooks (desktop.h): out of reach without them.
// A number that moves on every change of the clipboard's owner; 0 while the clipboard is out of reach.
uint32_t clipboardSequence();
// The clipboard's text, at most kMaxClipRead bytes of it; false when there is none or it can't be read.
bool readClipboard(std::string* text);
// Puts text on the clipboard and records gOwnClipSeq; failures are silent.
void writeSystemClipboard(const std::string& text);

// The desktop library's platform twins behind those hooks.
uint32_t systemClipSequence();
bool systemClipRead(std::string* text);
void systemClipWrite(const std::string& text);

// Tests: the record as at start.
void resetClip();

}  // namespace kivo
