#include "api/quit.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kivo {

void (*gQuit)(int status) = [](int status) { std::_Exit(status); };

void handleQuit(request&, response& w) {
  writeBody(w, "bye");
  flushBody(w);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gQuit(0);
  }).detach();
}

}  // namespace kivo
