/*
 * Raises the laptop's window and answers "ok".
 */
#include "api/show.h"

#include "desktop/ui.h"

namespace kivo {

void handleShow(request&, response& w) {
  raiseWindow();
  writeBody(w, "ok");
}

}  // namespace kivo
