// Whether a clipboard's contents were marked private by the program that put them there (password
// managers, private browser windows): such text is never offered to phones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo {

struct clipMarkers {
  // Windows: registered formats the owner adds beside the text
  bool excludeFromMonitoring = false;            // "ExcludeClipboardContentFromMonitorProcessing"
  bool viewerIgnore = false;                     // "Clipboard Viewer Ignore", the older marker
  std::optional<uint32_t> canIncludeInHistory;   // "CanIncludeInClipboardHistory", a DWORD
  std::optional<uint32_t> canUploadToCloud;      // "CanUploadToCloudClipboard", a DWORD
  // X11 and Wayland: the "x-kde-passwordManagerHint" target's content; nullopt when not offered
  std::optional<std::string> passwordManagerHint;
};

bool isSecretClip(const clipMarkers& m);

}  // namespace kivo
