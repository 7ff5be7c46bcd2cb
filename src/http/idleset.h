// Connections that wait without a thread: readiness sets hold every connection waiting for its
// next bytes. In each set one thread leads: it takes the ready connections in batches and serves
// them one after another with blocking calls, until each waits again or ends, so a short request
// moves between no threads. When the leader is about to block (idleMayBlock) or serves one
// connection for too long, another thread of the pool takes the lead; the pool grows that way (up
// to its cap) and shrinks when threads find nothing to do. A timer thread calls a sweep at a
// steady pace, for the owner's deadlines: a parked connection belongs to the set, and the sweep
// ends one by shutting its socket down, which makes it readable, so that only a pool thread ever
// takes a connection out.
#pragma once

#include "platform/sockets.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kivo {

struct idleSet;

struct idleSetHooks {
  // A parked connection became readable (or ended): runs on a pool thread, which owns it now.
  std::function<void(uint64_t key)> serve;
  // Runs every sweep period on the timer thread.
  std::function<void()> sweep;
};

// A running set; nullptr with the reason in err when the system has no readiness set to give.
std::shared_ptr<idleSet> idleSetStart(idleSetHooks hooks, size_t maxThreads, std::chrono::milliseconds threadIdle,
                                      std::chrono::milliseconds sweepEvery, std::string* err);
// Parks connection key (socket s) until s is readable; the caller gives it up until serve hands it
// back. False when it cannot be watched (the caller keeps it).
bool idlePark(idleSet& set, osSocket s, uint64_t key);
// Called by a serve hook before a call that may wait on a slow peer: the set's other ready
// connections go to another thread at once instead of when the timer notices. Does nothing on
// other threads.
void idleMayBlock();
// Ends the pool and the timer: no hook starts once it returns. Waits up to limit for threads
// still serving. The parked connections stay for the caller to close.
void idleSetStop(idleSet& set, std::chrono::milliseconds limit);
// How many shards the set has, and the threads each may have at most.
size_t idleSetShards(idleSet& set);
size_t idleSetShardThreads(idleSet& set);
// The pool's threads now (tests and benchmarks).
size_t idleSetThreads(idleSet& set);
// Which of count sets a socket belongs to: always the same one for the same socket, and spread
// over all of them for the values systems hand out (small consecutive numbers on Linux, multiples
// of 4 on Windows).
size_t idleSetFor(osSocket s, size_t count);

}  // namespace kivo
