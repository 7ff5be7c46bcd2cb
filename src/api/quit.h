// "/api/quit": the laptop ends the program; and the question asked before, while phones use it.
#pragma once

#include "base/clock.h"
#include "http/exchange.h"

#include <string>
#include <vector>

namespace kivo {

// Answers, then ends the process a moment later, so that the answer reaches the asker first.
void handleQuit(request& r, response& w);

// How "/api/quit" ends the process (tests replace it).
extern void (*gQuit)(int status);

// What turning off would cut, as the laptop's user is asked it: "" when nothing runs and no
// phone was active in the last minute.
struct quitSituation {
  std::vector<std::string> sending;    // download paths a phone is fetching
  std::vector<std::string> receiving;  // uploads on their way
  bool phoneLately = false;            // a phone asked something in the last minute
};
std::string quitQuestion(const quitSituation& s);
// The situation now.
quitSituation quitSituationNow();
// "/api/quit/question": {"question": text}, "" when turning off cuts nothing.
void handleQuitQuestion(request& r, response& w);

}  // namespace kivo
