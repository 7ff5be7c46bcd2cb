#include "api/clip.h"

#include "platform/utf8.h"

#include <windows.h>

#include <string>

namespace kivo {

namespace {

constexpr int kOpenTries = 10;
constexpr DWORD kOpenPauseMs = 30;

// Another program may hold the clipboard for a moment.
bool openClip() {
  for (int i = 0; i < kOpenTries; ++i) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(kOpenPauseMs);
  }
  return false;
}

}  // namespace

uint32_t systemClipSequence() { return GetClipboardSequenceNumber(); }

bool systemClipRead(std::string* text) {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return false;
  if (!openClip()) return false;
  bool ok = false;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    SIZE_T size = GlobalSize(h);
    if (size >= 2 && size <= kMaxClipRead) {
      if (void* p = GlobalLock(h)) {
        std::u16string units(size / 2, u'\0');
        RtlMoveMemory(units.data(), p, units.size() * 2);
        GlobalUnlock(h);
        size_t end = units.find(u'\0');
        if (end != std::u16string::npos) units.resize(end);
        *text = utf16ToUTF8(units);
        ok = true;
      }
    }
  }
  CloseClipboard();
  return ok;
}

void systemClipWrite(const std::string& text) {
  std::u16string units = utf8ToUTF16(text);
  units.push_back(u'\0');
  SIZE_T bytes = units.size() * 2;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!block) return;
  void* p = GlobalLock(block);
  if (!p) {
    GlobalFree(block);
    return;
  }
  RtlMoveMemory(p, units.data(), bytes);
  GlobalUnlock(block);
  if (!openClip()) {
    GlobalFree(block);
    return;
  }
  EmptyClipboard();
  // on success the clipboard owns the block
  if (!SetClipboardData(CF_UNICODETEXT, block)) GlobalFree(block);
  CloseClipboard();
  gOwnClipSeq.exchange(GetClipboardSequenceNumber());
}

}  // namespace kivo
