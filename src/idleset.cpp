#include "idleset.h"

#include "log.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

using clk = std::chrono::steady_clock;

struct idleSet {
  idleSetHooks hooks;
  osReadySet rs;
  size_t maxThreads = 1;
  std::chrono::milliseconds threadIdle{30000};
  std::chrono::milliseconds sweepEvery{500};

  std::atomic<bool> stopping{false};
  std::atomic<size_t> waiting{0};  // pool threads not serving
  std::mutex mu;                   // the counts below, and the stop's waits
  std::condition_variable cv;
  size_t threads = 0;  // pool threads alive
  bool timerRunning = false;
};

namespace {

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
    uint64_t key = 0;
    bool got = readyWait(s.rs, s.threadIdle, &key);
    if (s.stopping) break;
    if (!got) {
      // nothing came for a while: one waiter always stays, the others end (the exchange fails
      // when another waiter has just left to serve)
      std::lock_guard lk(s.mu);
      size_t w = s.waiting;
      if (w > 1 && s.waiting.compare_exchange_strong(w, w - 1)) {
        --s.threads;
        s.cv.notify_all();
        return;
      }
      continue;
    }
    // the last waiter goes to serve: another takes its place, so readiness is always heard
    if (--s.waiting == 0) {
      std::lock_guard lk(s.mu);
      if (s.waiting == 0 && s.threads < s.maxThreads && !s.stopping) spawn(sp);
    }
    s.hooks.serve(key);
    ++s.waiting;
  }
  std::lock_guard lk(s.mu);
  --s.waiting;
  --s.threads;
  s.cv.notify_all();
}

void timerThread(std::shared_ptr<idleSet> sp) {
  idleSet& s = *sp;
  std::unique_lock lk(s.mu);
  while (!s.stopping) {
    s.cv.wait_for(lk, s.sweepEvery, [&] { return s.stopping.load(); });
    if (s.stopping) break;
    lk.unlock();
    s.hooks.sweep();
    lk.lock();
  }
  s.timerRunning = false;
  s.cv.notify_all();
}

}  // namespace

std::shared_ptr<idleSet> idleSetStart(idleSetHooks hooks, size_t maxThreads, std::chrono::milliseconds threadIdle,
                                      std::chrono::milliseconds sweepEvery, std::string* err) {
  auto sp = std::make_shared<idleSet>();
  sp->hooks = std::move(hooks);
  sp->maxThreads = std::max<size_t>(maxThreads, 1);
  sp->threadIdle = threadIdle;
  sp->sweepEvery = sweepEvery;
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

bool idlePark(idleSet& s, osSocket sock, uint64_t key) { return !s.stopping && readyArm(s.rs, sock, key); }

void idleSetStop(idleSet& s, std::chrono::milliseconds limit) {
  std::unique_lock lk(s.mu);
  s.stopping = true;
  s.cv.notify_all();
  auto until = clk::now() + limit;
  // each wake-up sends one waiting thread home; the serving ones come back on their own
  while (s.threads > 0 || s.timerRunning) {
    for (size_t i = 0; i < s.waiting; ++i) readyWake(s.rs);
    s.cv.wait_until(lk, std::min(until, clk::now() + std::chrono::milliseconds(20)));
    if (clk::now() >= until) break;
  }
  if (s.threads == 0 && !s.timerRunning) {
    // nothing can call the hooks any more: let go of what they hold
    s.hooks = {};
    readySetClose(s.rs);
  }
}

size_t idleSetThreads(idleSet& s) {
  std::lock_guard lk(s.mu);
  return s.threads;
}
