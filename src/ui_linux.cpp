#include "ui.h"

#include "sys.h"

#include <unistd.h>

void runUI(const std::string& url) {
  // No window yet on this platform: the default browser shows the page and we serve on.
  openURL(url);
  for (;;) pause();
}
