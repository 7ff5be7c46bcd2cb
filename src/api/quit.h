// "/api/quit": the laptop ends the program.
#pragma once

#include "http/exchange.h"

namespace kivo {

// Answers, then ends the process a moment later, so that the answer reaches the asker first.
void handleQuit(request& r, response& w);

// How "/api/quit" ends the process (tests replace it).
extern void (*gQuit)(int status);

}  // namespace kivo
