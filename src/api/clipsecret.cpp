#include "api/clipsecret.h"

namespace kivo {

bool isSecretClip(const clipMarkers& m) {
  // the mere presence of the first two is the mark; the DWORDs say no with 0, and a value that is
  // there but can't be read (nullopt is "absent") is not a mark
  if (m.excludeFromMonitoring || m.viewerIgnore) return true;
  if (m.canIncludeInHistory && *m.canIncludeInHistory == 0) return true;
  if (m.canUploadToCloud && *m.canUploadToCloud == 0) return true;
  if (m.passwordManagerHint) {
    // the owner may end it with a line feed or a NUL
    std::string h = *m.passwordManagerHint;
    while (!h.empty() && (h.back() == '\0' || h.back() == '\n' || h.back() == '\r' || h.back() == ' ')) h.pop_back();
    return h == "secret";
  }
  return false;
}

}  // namespace kivo
