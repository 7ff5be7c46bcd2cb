// One HTTP connection as the http layer keeps it: its socket, the bytes received and not yet
// consumed, the request being read and the answer being written. Handlers never see it (they hold
// a request and a response); only the server and the exchange include this.
#pragma once

#include "platform/sockets.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

struct request;
struct response;
struct serverState;

inline constexpr size_t kStageStart = 16 * 1024;  // what most connections ever need
inline constexpr size_t kStageSize = 256 * 1024;  // holds a whole header and pipelined requests
inline constexpr size_t kHeaderLimit = 64 * 1024;
// Answers up to this size go out with a Content-Length; sends up to it never hand the lead on.
inline constexpr size_t kCollect = 64 * 1024;

using requestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The request being read: its parser and how much of its body is still to come.
struct incoming {
  std::optional<requestParser> parser;  // rebuilt in place for each request
  request* req = nullptr;  // as the handler holds it
  bool chunked = false;
  int64_t remaining = 0;  // identity body bytes still to come
  bool bodyDone = true;
  bool bodyFailed = false;  // the body ended early or was malformed; the connection cannot go on
  bool expectContinue = false;
  bool sentContinue = false;
  bool isHead = false;
  unsigned version = 11;
  bool keepAlive = true;  // what the request asked for, lowered by anything that rules out the next

  // A fresh parser that stops after the header, so the body is read at the handler's pace.
  void reset();
};

// The answer being written: whether its head went out and how its body is framed.
struct outgoing {
  bool committed = false;
  bool chunked = false;
  bool bodyAllowed = true;
  int64_t declared = -1;  // Content-Length that went out, or -1
  int64_t sent = 0;       // body bytes sent (identity) or counted (HEAD)
  std::string collected;  // a small answer, held back to go out with its length
  std::string_view whole;  // a whole answer handed over at once, sent with the head
  // The pace of a file send: since its first piece, and in the current window.
  std::chrono::steady_clock::time_point paceStart, windowStart;
  int64_t paceBytes = 0, windowBytes = 0;

  void reset();
};

struct httpConn {
  osSocket sock = kNoSocket;
  std::string peer;
  std::string host;  // the peer's address, as the caps count it
  int localPort = -1;
  bool laptop = false;  // the laptop's own: passes the phones' caps and is never cut for pace
  int64_t minRate = 0;  // bytes per second a phone's answer must move while others wait
  std::chrono::milliseconds rateWindow{0};
  size_t shard = 0;      // the idle set's shard it belongs to
  bool hasSlot = false;  // counted among the phones served at once
  std::chrono::steady_clock::time_point waitingSince;  // while it waits for a slot
  uint64_t serial = 0;  // its place among the phones' connections, in the order they came
  std::atomic<bool> requested{false};  // a request came: no longer among the first to close at the cap
  serverState* srv = nullptr;
  // Bytes received and not yet consumed; they outlive a request when the next one was pipelined.
  // Allocated at the first byte and grown only for a large header or a long pipeline.
  std::unique_ptr<char[]> stage;
  size_t cap = 0, sb = 0, se = 0;
  bool broken = false;    // the socket failed; nothing more can be said on it
  bool peerDone = false;  // the peer ended its side: nothing is left to wait for
  bool first = true;      // no request read yet: the header clock runs from the accept
  bool midHeader = false;
  bool closing = false;   // answered for the last time; only the peer's last bytes are awaited
  size_t lingered = 0;
  std::chrono::steady_clock::time_point accepted, headerDeadline, parkUntil;
  // While parked: parkUntil for the sweep, which may end the connection then; 0 otherwise.
  std::atomic<int64_t> parkedUntil{0};
  std::atomic<bool> handedOver{false};  // park has let go of it
  incoming in;
  outgoing out;
};

// Receives into the stage: >0 bytes, 0 EOF, -1 failure (a stall counts), kWouldBlock when wait is
// false and nothing is there yet.
int64_t fillStage(httpConn& c, bool wait);
// Sends the pieces (three at most) as one stream; a failure marks the connection broken for good.
bool sendOn(httpConn& c, std::initializer_list<std::string_view> pieces);
// A refusal before any handler ran, which ends the connection.
void plainRefusal(httpConn& c, int status, std::string_view reason);

// The size of the next piece of a file send of left bytes, at most most: small for a phone until
// it has shown it takes bytes beyond what buffers hold, so that its pace is looked at often.
int64_t filePiece(httpConn& c, int64_t left, int64_t most);
// Counts a piece that went out; false when a phone's answer moved less than the minimum rate over
// the last window while others wait for a thread: it is to be cut.
bool keepsPace(httpConn& c, int64_t moved);
// Connections wait for a thread to serve them (server.cpp).
bool othersWaiting(const httpConn& c);

// The end of an exchange, for the session loop (exchange.cpp): sends what the handler left unsent
// and ends the body's framing. True when the connection can carry another request.
bool finishExchange(httpConn& c, request& r, response& w);

}  // namespace kivo
