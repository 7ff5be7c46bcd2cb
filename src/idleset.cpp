#include "idleset.h"

#include "log.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <algorithm>

using clk = std::chrono::steady_clock;

// One readiness set and the threads that wait on it. Several of them, each connection always in
// the same one, so that the waiting threads do not all queue on one set's lock.
struct shard {
  osReadySet rs;
  std::atomic<size_t> waiting{0};  // threads not serving
  size_t threads = 0;              // threads alive (under the set's lock)
};

struct idleSet {
  idleSetHooks hooks;
  std::vector<std::unique_ptr<shard>> shards;
  size_t maxThreads = 1;  // per shard
  std::chrono::milliseconds threadIdle{30000};
  std::chrono::milliseconds sweepEvery{500};

  std::atomic<bool> stopping{false};
  std::mutex mu;  // the thread counts, and the stop's waits
  std::condition_variable cv;
  bool timerRunning = false;
};

namespace {

void poolThread(std::shared_ptr<idleSet> sp, shard* sh);

// Adds a waiting thread to sh; called under the lock. False when none can be had.
bool spawn(const std::shared_ptr<idleSet>& sp, shard& sh) {
  ++sh.threads;
  ++sh.waiting;
  try {
    std::thread(poolThread, sp, &sh).detach();
    return true;
  } catch (const std::system_error& e) {
    --sh.threads;
    --sh.waiting;
    logf("http: no thread to be had: %s", e.what());
    return false;
  }
}

void poolThread(std::shared_ptr<idleSet> sp, shard* shp) {
  idleSet& s = *sp;
  shard& sh = *shp;
  for (;;) {
    uint64_t key = 0;
    bool got = readyWait(sh.rs, s.threadIdle, &key);
    if (s.stopping) break;
    if (!got) {
      // nothing came for a while: one waiter always stays, the others end (the exchange fails
      // when another waiter has just left to serve)
      std::lock_guard lk(s.mu);
      size_t w = sh.waiting;
      if (w > 1 && sh.waiting.compare_exchange_strong(w, w - 1)) {
        --sh.threads;
        s.cv.notify_all();
        return;
      }
      continue;
    }
    // the last waiter goes to serve: another takes its place, so readiness is always heard
    if (--sh.waiting == 0) {
      std::lock_guard lk(s.mu);
      if (sh.waiting == 0 && sh.threads < s.maxThreads && !s.stopping) spawn(sp, sh);
    }
    s.hooks.serve(key);
    ++sh.waiting;
  }
  std::lock_guard lk(s.mu);
  --sh.waiting;
  --sh.threads;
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
  size_t count = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
  sp->maxThreads = std::max<size_t>(sp->maxThreads / count, 1);
  for (size_t i = 0; i < count; ++i) {
    auto sh = std::make_unique<shard>();
    sh->rs = readySetOpen(err);
    if (sh->rs.poll < 0) {
      for (auto& o : sp->shards) readySetClose(o->rs);
      return nullptr;
    }
    sp->shards.push_back(std::move(sh));
  }
  std::lock_guard lk(sp->mu);
  try {
    sp->timerRunning = true;
    std::thread(timerThread, sp).detach();
  } catch (const std::system_error& e) {
    if (err) *err = e.what();
    for (auto& o : sp->shards) readySetClose(o->rs);
    return nullptr;
  }
  for (auto& sh : sp->shards) spawn(sp, *sh);
  return sp;
}

bool idlePark(idleSet& s, osSocket sock, uint64_t key) {
  // by the socket, so that a connection always returns to the set that already watches it
  shard& sh = *s.shards[static_cast<size_t>(sock) % s.shards.size()];
  return !s.stopping && readyArm(sh.rs, sock, key);
}

namespace {
size_t threadsLocked(idleSet& s) {
  size_t n = 0;
  for (auto& sh : s.shards) n += sh->threads;
  return n;
}
}  // namespace

void idleSetStop(idleSet& s, std::chrono::milliseconds limit) {
  std::unique_lock lk(s.mu);
  s.stopping = true;
  s.cv.notify_all();
  auto until = clk::now() + limit;
  // each wake-up sends one waiting thread home; the serving ones come back on their own
  while (threadsLocked(s) > 0 || s.timerRunning) {
    for (auto& sh : s.shards)
      for (size_t i = 0; i < sh->waiting; ++i) readyWake(sh->rs);
    s.cv.wait_until(lk, std::min(until, clk::now() + std::chrono::milliseconds(20)));
    if (clk::now() >= until) break;
  }
  if (threadsLocked(s) == 0 && !s.timerRunning) {
    // nothing can call the hooks any more: let go of what they hold
    s.hooks = {};
    for (auto& sh : s.shards) readySetClose(sh->rs);
  }
}

size_t idleSetThreads(idleSet& s) {
  std::lock_guard lk(s.mu);
  return threadsLocked(s);
}
