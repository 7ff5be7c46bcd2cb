#include "heap.h"
#include "startup.h"

#include <cstdio>
#include <cstdlib>

// Detached serving and background threads run to the very end: leave without running static
// destructors under them.
int main(int argc, char** argv) {
  tuneHeap();
  int status = kivoMain(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
