#include "platform/shellverb.h"

namespace kivo {

// File managers here start the program with all the chosen paths on one command line (the
// desktop entry's %F, the script's "$@"): there is no object to serve.
bool startedToServeVerb(const std::vector<std::string>&) { return false; }

std::vector<std::string> receiveSelection(int, std::string* why) {
  *why = "only Windows starts Kivo to serve its menu's drop target";
  return {};
}

void endSelection(int) {}

}  // namespace kivo
