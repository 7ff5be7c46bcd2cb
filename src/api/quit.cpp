/*
 * Ends the program on request and builds the question asked before turning off. The question is
 * drawn from current fetches, uploads and recent phone activity.
 */
#include "api/quit.h"

#include "http/reply.h"
#include "stores/phones.h"
#include "stores/sending.h"
#include "stores/uploads.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kivo {

// _Exit ends the process at once, without running atexit handlers or static destructors.
void (*gQuit)(int status) = [](int status) { std::_Exit(status); };

void handleQuit(request&, response& w) {
  writeBody(w, "bye");
  // "bye" is flushed here, before the exit thread exists, so the process cannot end before the
  // reply is sent.
  flushBody(w);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gQuit(0);
  }).detach();
}

namespace {

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is kept.
std::string lastElement(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string andMore(const std::vector<std::string>& names) {
  // Needs at least one name, which quitQuestion checks first. For example, {"d/a.txt","b","c"}
  // gives "a.txt and 2 more".
  std::string text = lastElement(names.front());
  if (names.size() > 1) text += " and " + std::to_string(names.size() - 1) + " more";
  return text;
}

}  // namespace

std::string quitQuestion(const quitSituation& s) {
  // Fetches come before uploads, and uploads before recent activity; only the first case that
  // applies is asked.
  if (!s.sending.empty()) return "A phone is receiving " + andMore(s.sending) + ". Turn off anyway?";
  if (!s.receiving.empty()) return "A phone is sending " + andMore(s.receiving) + ". Turn off anyway?";
  if (s.phoneLately) return "A phone was using Kivo a moment ago. Turn off anyway?";
  return "";
}

quitSituation quitSituationNow() {
  quitSituation s;
  s.sending = sendingNow();
  for (auto& u : uploadRows()) s.receiving.push_back(u.path);
  phoneState p = readPhone();
  // Timed on the monotonic clock, and a phone never seen counts as inactive.
  s.phoneLately = p.seen && monoNow() - p.lastSeen < std::chrono::minutes(1);
  return s;
}

void handleQuitQuestion(request&, response& w) { writeJSON(w, json{{"question", quitQuestion(quitSituationNow())}}); }

}  // namespace kivo
