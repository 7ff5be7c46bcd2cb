// The server's shared state, and the fair shares kept in it: which phone connection a thread
// serves next, and which connection makes room at the cap. Only the server includes this.
#pragma once

#include "http/admission.h"
#include "http/connection.h"
#include "http/exchange.h"
#include "http/idleset.h"
#include "http/server.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kivo {

struct serverState {
  handlerFn handler;
  serverLimits limits;
  std::shared_ptr<admissions> adm;
  std::shared_ptr<idleSet> idle;
  std::mutex mu;
  std::condition_variable cv;
  std::set<httpConn*> live;
  bool stopping = false;
  // Phones served at once, by shard of the idle set and by address; the rest wait their turn.
  std::vector<size_t> servingInShard;
  size_t phoneSlotsPerShard = 1;
  std::unordered_map<std::string, size_t> servingByHost;
  std::deque<httpConn*> waiting;  // ready to be served, without a thread
  // Phones' connections in the order they came, each with its serial (a pointer may be reused):
  // the first to close at the cap are found here without a look at every connection.
  std::deque<std::pair<httpConn*, uint64_t>> arrivals;
  uint64_t serials = 0;
  std::atomic<size_t> waitingCount{0};
};

// A phone's connection is ready: counts it as served when a slot is free, otherwise queues it (it
// holds no thread then) and says false.
bool takeSlot(serverState& s, httpConn* c);
// c is served no more: its slot goes to waiting connections that can have it, returned to be
// parked again, with the slot, and served.
std::vector<httpConn*> giveSlot(serverState& s, httpConn* c);
// Connections that waited their turn longer than limit, taken out of the queue for the caller to
// end.
std::vector<httpConn*> waitedTooLong(serverState& s, std::chrono::steady_clock::duration limit);
// A phone's connection came in (under s.mu).
void noteArrival(serverState& s, httpConn* c);
// At the total cap: shuts down a phone's parked connection to make room; false when there is none.
bool closeAnIdle(serverState& s);

}  // namespace kivo
