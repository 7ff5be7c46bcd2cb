#include "platform/console.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "program/startup.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Detached serving and background threads run to the very end: leave without running static
// destructors under them.
int main(int argc, char** argv) {
  using namespace kivo;
  useParentConsole();
  tuneHeap();
  std::vector<std::string> args = programArguments(argc, argv);
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  int status = kivoMain(static_cast<int>(args.size()), ptrs.data());
  std::fflush(nullptr);
  std::_Exit(status);
}
