/*
 * Attaches only when some stream must be reopened; usable streams stay put.
 */
#include "platform/console.h"

namespace kivo {

consolePlan planConsole(bool outUsable, bool errUsable) {
  consolePlan p;
  p.reopenOut = !outUsable;
  p.reopenErr = !errUsable;
  p.attach = p.reopenOut || p.reopenErr;
  return p;
}

}  // namespace kivo
