#include "main.h"

#include <cstdio>
#include <unistd.h>

// Detached serving and background threads run to the very end: leave without running static
// destructors under them.
int main(int argc, char** argv) {
  int status = kivoMain(argc, argv);
  std::fflush(nullptr);
  _exit(status);
}
