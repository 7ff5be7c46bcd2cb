#include "platform/foreground.h"

namespace kivo {

// the window managers decide for themselves (focus-stealing prevention), with nothing to pass on
void allowRunningInstanceForward() {}

}  // namespace kivo
