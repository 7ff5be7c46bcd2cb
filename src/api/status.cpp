#include "api/status.h"

#include "base/clock.h"
#include "base/globals.h"
#include "http/reply.h"
#include "platform/fspath.h"
#include "stores/identity.h"
#include "stores/phones.h"

#include <filesystem>
#include <system_error>

namespace kivo {

void handleStatus(request& r, response& w) {
  phoneState p = readPhone();
  std::error_code ec;
  json v = json::object();
  v["paired"] = std::filesystem::exists(fsPath(dataPath(".paired")), ec);
  v["phone"] = isPhoneActive(p, monoNow());
  v["phoneName"] = p.name;
  if (isHost(r)) {
    // the laptop shows the code as it is now (a flood of wrong codes draws a new one), and why
    // phones must pair again after a restart when the key cannot be kept
    v["code"] = pairCode();
    v["keyKept"] = deviceKeyKept();
  }
  writeJSON(w, v);
}

void handlePhones(request&, response& w) {
  json list = json::array();
  for (auto const& p : phonesSeen()) {
    json v = json::object();
    v["name"] = p.name;
    v["seen"] = p.seen;
    v["active"] = p.active;
    if (!p.did.empty()) {
      v["did"] = p.did;
      v["didAt"] = p.didAt;
    }
    list.push_back(std::move(v));
  }
  writeJSON(w, list);
}

void handleMe(request& r, response& w) {
  json v = json::object();
  v["name"] = phoneNameOf(r);
  v["named"] = header(r, "X-Kivo-Device").empty() && !cookie(r, "kivo_name").empty();
  // the rows this phone is downloading: its page, reloaded, shows their progress as its own
  v["fetching"] = fetchesOf(r);
  writeJSON(w, v);
}

}  // namespace kivo
