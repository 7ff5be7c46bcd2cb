#include "stores/finished.h"

#include "base/clock.h"
#include "base/resets.h"

#include <deque>
#include <map>
#include <mutex>

namespace kivo {

namespace {

// As long as an unfinished upload may wait for its client, and a bound on the memory it takes.
constexpr auto kKeepFor = std::chrono::hours(6);
constexpr size_t kMaxKept = 4096;

struct finishedUpload {
  std::string path;
  monoClock::time_point at;
};

std::mutex gFinishedMu;
std::map<std::string, finishedUpload> gFinished;  // guarded by gFinishedMu
std::deque<std::string> gOrder;                   // ids, oldest first; guarded by gFinishedMu

void dropOld(monoClock::time_point now) {
  while (!gOrder.empty()) {
    auto it = gFinished.find(gOrder.front());
    if (gOrder.size() <= kMaxKept && it != gFinished.end() && now - it->second.at <= kKeepFor) break;
    if (it != gFinished.end()) gFinished.erase(it);
    gOrder.pop_front();
  }
}

}  // namespace

void rememberFinished(const std::string& id, const std::string& savedPath) {
  std::lock_guard lk(gFinishedMu);
  monoClock::time_point now = monoNow();
  if (gFinished.insert_or_assign(id, finishedUpload{savedPath, now}).second) gOrder.push_back(id);
  dropOld(now);
}

bool finishedAs(const std::string& id, std::string* savedPath) {
  std::lock_guard lk(gFinishedMu);
  dropOld(monoNow());
  auto it = gFinished.find(id);
  if (it == gFinished.end()) return false;
  *savedPath = it->second.path;
  return true;
}

void resetFinished() {
  std::lock_guard lk(gFinishedMu);
  gFinished.clear();
  gOrder.clear();
}

namespace {
const bool registered = onReset(resetFinished);
}

}  // namespace kivo
