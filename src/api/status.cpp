#include "api/status.h"

#include "base/clock.h"
#include "base/globals.h"
#include "http/reply.h"
#include "platform/fspath.h"
#include "stores/phones.h"

#include <filesystem>
#include <system_error>

namespace kivo {

void handleStatus(request&, response& w) {
  phoneState p = readPhone();
  std::error_code ec;
  json v = json::object();
  v["paired"] = std::filesystem::exists(fsPath(dataPath(".paired")), ec);
  v["phone"] = isPhoneActive(p, monoNow());
  v["phoneName"] = p.name;
  writeJSON(w, v);
}

}  // namespace kivo
