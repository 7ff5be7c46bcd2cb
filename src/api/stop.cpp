/*
 * Stops the item named in the query in three steps, and answers ok whether or not the name was
 * known.
 */
#include "api/stop.h"

#include "http/reply.h"
#include "stores/sending.h"
#include "stores/shared.h"

#include <string>

namespace kivo {

void handleStop(request& r, response& w) {
  std::string name = query(r, "name");
  stopOnLaptop(name);
  stopSharing(name);
  forgetSend(name);
  writeJSON(w, json{{"ok", true}});
}

}  // namespace kivo
