#include "platform/console.h"

namespace kivo {

// A Linux program inherits its terminal's streams whatever it is.
void useParentConsole() {}

}  // namespace kivo
