#include "idleset.h"

#include "log.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

using clk = std::chrono::steady_clock;

struct idleSet {
  idleSetHooks hooks;
  osReadySet rs;
  size_t maxThreads = 1;
  std::chrono::milliseconds threadIdle{30000};

  std::mutex mu;
  std::condition_variable timerCv;  // the timer thread: an earlier deadline, or the stop
  std::condition_variable doneCv;   // the stop: a thread ended
  struct parked {
    osSocket sock;
    clk::time_point deadline;
  };
  std::unordered_map<uint64_t, parked> members;
  std::set<std::pair<clk::time_point, uint64_t>> deadlines;
  size_t threads = 0;  // pool threads alive
  size_t waiting = 0;  // of those, the ones not serving
  bool timerRunning = false;
  bool stopping = false;
};

namespace {

// Takes id out of the set; false when someone else already did.
bool claim(idleSet& s, uint64_t id) {
  auto it = s.members.find(id);
  if (it == s.members.end()) return false;
  s.deadlines.erase({it->second.deadline, id});
  s.members.erase(it);
  return true;
}

void poolThread(std::shared_ptr<idleSet> sp);

// Adds a waiting thread; called under the lock. False when none can be had.
bool spawn(const std::shared_ptr<idleSet>& sp) {
  idleSet& s = *sp;
  ++s.threads;
  ++s.waiting;
  try {
    std::thread(poolThread, sp).detach();
    return true;
  } catch (const std::system_error& e) {
    --s.threads;
    --s.waiting;
    logf("http: no thread to be had: %s", e.what());
    return false;
  }
}

void poolThread(std::shared_ptr<idleSet> sp) {
  idleSet& s = *sp;
  for (;;) {
    uint64_t id = 0;
    bool got = readyWait(s.rs, s.threadIdle, &id);
    std::unique_lock lk(s.mu);
    if (s.stopping) break;
    if (!got) {
      // nothing came for a while: one waiter always stays, the others end
      if (s.waiting > 1) break;
      continue;
    }
    if (!claim(s, id)) continue;  // its deadline won
    --s.waiting;
    // the last waiter goes to serve: another takes its place, so readiness is always heard
    if (s.waiting == 0 && s.threads < s.maxThreads) spawn(sp);
    lk.unlock();
    s.hooks.serve(id);
    lk.lock();
    ++s.waiting;
    if (s.stopping) break;
  }
  --s.waiting;
  --s.threads;
  s.doneCv.notify_all();
}

void timerThread(std::shared_ptr<idleSet> sp) {
  idleSet& s = *sp;
  std::unique_lock lk(s.mu);
  while (!s.stopping) {
    if (s.deadlines.empty()) {
      s.timerCv.wait(lk);
      continue;
    }
    auto [when, id] = *s.deadlines.begin();
    if (clk::now() < when) {
      s.timerCv.wait_until(lk, when);
      continue;
    }
    osSocket sock = s.members[id].sock;
    claim(s, id);
    lk.unlock();
    readyForget(s.rs, sock);
    s.hooks.expire(id);
    lk.lock();
  }
  s.timerRunning = false;
  s.doneCv.notify_all();
}

}  // namespace

std::shared_ptr<idleSet> idleSetStart(idleSetHooks hooks, size_t maxThreads, std::chrono::milliseconds threadIdle,
                                      std::string* err) {
  auto sp = std::make_shared<idleSet>();
  sp->hooks = std::move(hooks);
  sp->maxThreads = std::max<size_t>(maxThreads, 1);
  sp->threadIdle = threadIdle;
  sp->rs = readySetOpen(err);
  if (sp->rs.poll < 0) return nullptr;
  std::lock_guard lk(sp->mu);
  try {
    sp->timerRunning = true;
    std::thread(timerThread, sp).detach();
  } catch (const std::system_error& e) {
    if (err) *err = e.what();
    readySetClose(sp->rs);
    return nullptr;
  }
  spawn(sp);
  return sp;
}

bool idlePark(idleSet& s, osSocket sock, uint64_t id, clk::time_point deadline) {
  std::unique_lock lk(s.mu);
  if (s.stopping) return false;
  bool soonest = s.deadlines.empty() || deadline < s.deadlines.begin()->first;
  s.members[id] = {sock, deadline};
  s.deadlines.insert({deadline, id});
  // armed under the lock: a report may come at once, and its thread must find the entry
  if (!readyArm(s.rs, sock, id)) {
    claim(s, id);
    return false;
  }
  if (soonest) s.timerCv.notify_one();
  return true;
}

std::vector<uint64_t> idleSetStop(idleSet& s, std::chrono::milliseconds limit) {
  std::vector<uint64_t> left;
  std::unique_lock lk(s.mu);
  s.stopping = true;
  for (auto& [id, p] : s.members) {
    readyForget(s.rs, p.sock);
    left.push_back(id);
  }
  s.members.clear();
  s.deadlines.clear();
  s.timerCv.notify_all();
  auto until = clk::now() + limit;
  // each wake-up sends one waiting thread home; the serving ones come back on their own
  while (s.threads > 0 || s.timerRunning) {
    for (size_t i = 0; i < s.waiting; ++i) readyWake(s.rs);
    if (s.doneCv.wait_until(lk, std::min(until, clk::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        clk::now() >= until)
      break;
  }
  if (s.threads == 0 && !s.timerRunning) {
    // nothing can call the hooks any more: let go of what they hold
    s.hooks = {};
    readySetClose(s.rs);
  }
  return left;
}

size_t idleSetThreads(idleSet& s) {
  std::lock_guard lk(s.mu);
  return s.threads;
}
