// The HTTP/1.1 server over the platform's sockets, with Beast's parser and serializer for the
// protocol. A connection waiting for a request holds no thread (it waits in the idle set); a
// thread of the pool owns it from the first byte of a request to the end of the answer.
#pragma once

#include "http/exchange.h"
#include "platform/sockets.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace kivo {

// Connections in all, and from one address other than the laptop's own loopback.
inline constexpr size_t kMaxConnections = 8192;
inline constexpr size_t kMaxPerAddress = 64;
// Threads serving requests at once; more requests wait, without a thread, for one to be free.
inline constexpr size_t kMaxWorkers = 512;

struct serverLimits {
  std::chrono::milliseconds header{20000};  // reading a request's header
  std::chrono::milliseconds idle{120000};   // waiting for the next request on a kept-alive connection
  std::chrono::milliseconds stall{kStallLimit};  // a body read or an answer's send moving no byte
  size_t maxConnections = kMaxConnections;  // beyond these, 503 with Retry-After
  size_t maxPerAddress = kMaxPerAddress;
  size_t maxWorkers = kMaxWorkers;
  std::chrono::milliseconds workerIdle{10000};  // a pool thread with nothing to do for this long ends
};

// Serves the connections accepted on listener (listenTCP) until accepting fails for good; returns
// the reason. stopListening ends it, and the connections with it.
std::string serveHTTP(osSocket listener, handlerFn handler, serverLimits limits = {});

}  // namespace kivo
