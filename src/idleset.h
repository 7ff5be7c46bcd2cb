// Connections that wait without a thread: one readiness set holds every connection waiting for
// its next bytes, each with a deadline, and a pool of threads waits on the set. The thread that
// learns a connection is readable serves it itself, with blocking calls, until the connection
// waits again or ends; the pool grows when no thread is left waiting (up to its cap) and shrinks
// when threads find nothing to do.
#pragma once

#include "sockets.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct idleSet;

struct idleSetHooks {
  // A parked connection became readable (or ended): runs on a pool thread, which owns it now.
  std::function<void(uint64_t id)> serve;
  // A parked connection's deadline passed: runs on the set's timer thread, which owns it now.
  std::function<void(uint64_t id)> expire;
};

// A running set; nullptr with the reason in err when the system has no readiness set to give.
std::shared_ptr<idleSet> idleSetStart(idleSetHooks hooks, size_t maxThreads, std::chrono::milliseconds threadIdle,
                                      std::string* err);
// Parks connection id (socket s) until s is readable or deadline passes, whichever is first. The
// caller gives up the connection until a hook hands it back. False when it cannot be watched (the
// caller keeps it).
bool idlePark(idleSet& set, osSocket s, uint64_t id, std::chrono::steady_clock::time_point deadline);
// Ends the set: no hook runs once it returns, except on threads still serving, which it waits for
// up to limit. Returns the connections still parked, for the caller to close.
std::vector<uint64_t> idleSetStop(idleSet& set, std::chrono::milliseconds limit);
// The pool's threads now (tests and benchmarks).
size_t idleSetThreads(idleSet& set);
