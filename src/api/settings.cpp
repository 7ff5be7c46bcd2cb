#include "api/settings.h"

#include "http/jsonbody.h"
#include "http/reply.h"
#include "stores/settings.h"

#include <string>

namespace kivo {

namespace {

constexpr size_t kMaxSettingsBody = 65536;

}  // namespace

void handleSettings(request& r, response& w) {
  if (r.method == "POST" && isHost(r)) {
    std::string body;
    if (readBodyWithin(r, kMaxSettingsBody, &body) == bodyStatus::tooLarge) {
      httpError(w, 413, "settings too large");
      return;
    }
    if (updateSettings(body) == bodyStatus::tooDeep) {
      httpError(w, 400, "bad settings");
      return;
    }
  }
  writeJSON(w, settingsJSON(getSettings()));
}

void handleStats(request&, response& w) { writeJSON(w, statsJSON(getStats())); }

}  // namespace kivo
