#include "desktop/load.h"

#include "desktop/hooks.h"

namespace kivo {

// Windows always has a desktop, and its window code (WebView2 is loaded by its own loader on first
// use) is linked into the program: the core still reaches it only through the hooks.
bool loadDesktop(std::string*) {
  installDesktop();
  return true;
}

}  // namespace kivo
