// The HTTP/1.1 server over the platform's sockets, with Beast's parser and serializer for the
// protocol. A connection waiting for a request holds no thread (it waits in the idle set); a
// thread of the pool owns it from the first byte of a request to the end of the answer.
#pragma once

#include "http/exchange.h"
#include "platform/sockets.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

// Connections in all, and from one address other than the laptop's own loopback.
inline constexpr size_t kMaxConnections = 8192;
inline constexpr size_t kMaxPerAddress = 64;
// Threads serving requests at once; more requests wait, without a thread, for one to be free.
inline constexpr size_t kMaxWorkers = 512;
// Of those, what only the laptop may use: its window answers whatever the phones do.
inline constexpr size_t kLaptopConnections = 128;
inline constexpr size_t kLaptopWorkers = 64;
// Requests of one phone address served at once; more wait their turn without a thread, so that
// one address, or ten, cannot take the pool.
inline constexpr size_t kServingPerAddress = 16;
// An answer to a phone that moves less than this while others wait for a thread is cut.
inline constexpr int64_t kMinRate = 1024;  // bytes per second
inline constexpr std::chrono::seconds kRateWindow{60};

struct serverLimits {
  std::chrono::milliseconds header{20000};  // reading a request's header
  std::chrono::milliseconds idle{120000};   // waiting for the next request on a kept-alive connection
  std::chrono::milliseconds stall{kStallLimit};  // a body read or an answer's send moving no byte
  size_t maxConnections = kMaxConnections;  // beyond these, 503 with Retry-After
  size_t maxPerAddress = kMaxPerAddress;
  size_t maxWorkers = kMaxWorkers;
  std::chrono::milliseconds workerIdle{10000};  // a pool thread with nothing to do for this long ends
  size_t laptopConnections = kLaptopConnections;  // of maxConnections
  size_t laptopWorkers = kLaptopWorkers;          // of maxWorkers
  size_t servingPerAddress = kServingPerAddress;
  int64_t minRate = kMinRate;  // 0: never cut for pace
  std::chrono::milliseconds rateWindow{kRateWindow};
  // Which peer addresses are the laptop itself; null: the loopback ones.
  bool (*laptopPeer)(std::string_view host) = nullptr;
};

// Serves the connections accepted on listener (listenTCP) until accepting fails for good; returns
// the reason. stopListening ends it, and the connections with it.
std::string serveHTTP(osSocket listener, handlerFn handler, serverLimits limits = {});

}  // namespace kivo
