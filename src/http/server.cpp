#include "http/server.h"

#include "base/clock.h"
#include "base/log.h"
#include "http/admission.h"
#include "http/connection.h"
#include "http/idleset.h"
#include "http/serverstate.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo {

namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

constexpr auto kLinger = std::chrono::seconds(2);  // a closing connection's last bytes may come in
// Read and dropped while lingering: a refused body of a few MiB still in flight must not turn our
// close into a reset that costs the peer its answer; the time bounds the rest.
constexpr size_t kLingerBytes = 16u << 20;

enum class headerState { done, more, failed };
enum class afterServing { park, close };

// The parts of a session and of the server's life, defined below the loop in this order.
headerState readHeader(httpConn& c);
bool admitRequest(httpConn& c, request& r);
bool runHandler(httpConn& c, request& r, response& w);
bool takeIn(serverState& s, osSocket sock);
void releaseSlot(serverState& s, httpConn* c);
void park(httpConn* c);
void serveHook(uint64_t key);
void endConn(httpConn* c);
void lingerStep(httpConn* c);
void destroy(httpConn* c);
void sweep(serverState& s);
std::chrono::milliseconds sweepPace(const serverLimits& l);
void stopAll(serverState& s);

// ---- the session loop: called by serveHook, on the pool thread that owns the connection ----

// Reads and answers the requests whose bytes are at hand; parks the connection once it would
// have to wait for the next ones (c.parkUntil says until when), or ends it.
afterServing serveReady(httpConn& c) {
  const serverLimits& limits = c.srv->limits;
  for (;;) {
    // Read the request's head. Between requests the connection waits for a first byte in the idle
    // set, holding no thread; from that byte on, the whole head must come within the header limit.
    if (!c.midHeader) {
      if (c.se == c.sb) {
        int64_t n = fillStage(c, false);
        if (n == kWouldBlock) {
          c.parkUntil = c.first ? c.accepted + limits.header : monoClock::now() + limits.idle;
          return afterServing::park;
        }
        if (n <= 0) return afterServing::close;
      }
      c.midHeader = true;
      c.headerDeadline = c.first ? c.accepted + limits.header : monoClock::now() + limits.header;
      c.in.reset();
      c.out.reset();
    }
    headerState hs = readHeader(c);
    if (hs == headerState::more) {
      c.parkUntil = c.headerDeadline;
      return afterServing::park;
    }
    if (hs == headerState::failed) return afterServing::close;
    c.midHeader = false;
    c.first = false;
    c.requested.store(true, std::memory_order_relaxed);

    // Admit it: what a handler must never see is refused here, and costs the connection.
    request r;
    if (!admitRequest(c, r)) return afterServing::close;

    // Serve it: the handler reads the body and writes the answer with blocking calls.
    response w;
    w.conn = &c;
    if (!runHandler(c, r, w)) return afterServing::close;

    // Finish the answer, then keep the connection or end it: an answer cut short, a body left
    // unread beyond what can be drained, or "close" from either side ends it.
    if (!finishExchange(c, r, w)) return afterServing::close;

    // A pipelined request is served at once; otherwise the connection waits for the next one
    // without a thread.
    if (c.se == c.sb) {
      c.parkUntil = monoClock::now() + limits.idle;
      return afterServing::park;
    }
  }
}

// ---- the steps of a session: called by serveReady ----

// Feeds the parser with what has arrived until the header is complete, never waiting. failed when
// the connection must end: refused (the peer is told why), closed, failed or out of time (a silent
// close, as Go's server does).
headerState readHeader(httpConn& c) {
  auto& p = *c.in.parser;
  while (!p.is_header_done()) {
    if (c.se > c.sb) {
      boost::system::error_code ec;
      size_t used = p.put(net::buffer(c.stage.get() + c.sb, c.se - c.sb), ec);
      c.sb += used;
      if (p.is_header_done()) break;
      if (ec == http::error::header_limit) {
        plainRefusal(c, 431, "Request Header Fields Too Large");
        return headerState::failed;
      }
      if (ec && ec != http::error::need_more) {
        plainRefusal(c, 400, "Bad Request");
        return headerState::failed;
      }
      if (used > 0) continue;
      if (c.se - c.sb >= kHeaderLimit) {
        plainRefusal(c, 431, "Request Header Fields Too Large");
        return headerState::failed;
      }
    }
    if (monoClock::now() >= c.headerDeadline) return headerState::failed;
    int64_t n = fillStage(c, false);
    if (n == kWouldBlock) return headerState::more;
    if (n <= 0) return headerState::failed;
  }
  p.eager(true);  // from here on, take as much body as the window holds per call
  return headerState::done;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Queries decode "+" as a space, as form posts and browsers mean it.
boost::urls::encoding_opts plusAsSpace() {
  boost::urls::encoding_opts o;
  o.space_as_plus = true;
  return o;
}

// Builds the request from the parsed header and sets up the reading of its body; refuses (and
// ends the connection) what the handler must never see.
bool admitRequest(httpConn& c, request& r) {
  incoming& in = c.in;
  auto& p = *in.parser;
  auto& msg = p.get();
  r.conn = &c;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = msg.version();
  r.remoteAddr = c.peer;
  r.localPort = c.localPort;
  r.headers = std::move(static_cast<http::fields&>(msg));

  auto u = boost::urls::parse_origin_form(r.target);
  if (!u) {
    plainRefusal(c, 400, "Bad Request");
    return false;
  }
  r.path = u->path();
  r.rawQuery = std::string(u->encoded_query());
  bool bad = hasNul(r.path);
  // decoded once here, so that every look-up by a handler or a guard is a plain comparison
  for (auto const& q : u->params(plusAsSpace())) {
    if (hasNul(q.key) || hasNul(q.value)) bad = true;
    r.params.emplace_back(q.key, q.value);
  }
  if (bad) {
    plainRefusal(c, 400, "Bad Request");
    return false;
  }
  if (r.version >= 11 && r.headers.count(http::field::host) != 1) {
    plainRefusal(c, 400, "Bad Request: missing required Host header");
    return false;
  }
  // Only a body framed by chunks alone can be read whole and no more; "gzip, chunked" would hand
  // the handler bytes that are not the body.
  if (size_t te = r.headers.count(http::field::transfer_encoding);
      te > 1 || (te == 1 && !boost::beast::iequals(r.headers[http::field::transfer_encoding], "chunked"))) {
    plainRefusal(c, 501, "Not Implemented");
    return false;
  }

  in.req = &r;
  in.version = r.version;
  in.isHead = r.method == "HEAD";
  in.keepAlive = p.keep_alive();
  in.chunked = p.chunked();
  if (in.chunked) {
    r.contentLength = -1;
    in.remaining = 0;
    in.bodyDone = p.is_done();
  } else {
    auto len = p.content_length();
    r.contentLength = len ? static_cast<int64_t>(*len) : 0;
    in.remaining = r.contentLength;
    in.bodyDone = in.remaining == 0;
  }
  auto expect = r.headers.find(http::field::expect);
  if (expect != r.headers.end()) {
    if (r.version >= 11 && boost::beast::iequals(expect->value(), "100-continue")) {
      in.expectContinue = !in.bodyDone;
    } else {
      plainRefusal(c, 417, "Expectation Failed");
      return false;
    }
  }
  return true;
}

// Runs the handler; false when it threw, which costs the connection and nothing else.
bool runHandler(httpConn& c, request& r, response& w) {
  try {
    c.srv->handler(r, w);
    return true;
  } catch (const bodyCut&) {
    if (!c.out.committed) plainRefusal(c, 400, "Bad Request");
    return false;
  } catch (const std::exception& e) {
    logLine("http: panic serving %s: %s", c.peer.c_str(), e.what());
  } catch (...) {
    logLine("http: panic serving %s", c.peer.c_str());
  }
  return false;
}

}  // namespace

// ---- accepting: serveHTTP is called by the program's start-up, and runs on its thread for as long
// as the listener lives ----

std::string serveHTTP(osSocket listener, handlerFn handler, serverLimits limits) {
  auto sp = std::make_shared<serverState>();
  sp->handler = std::move(handler);
  sp->limits = limits;
  sp->adm = newAdmissions({limits.maxConnections, limits.maxPerAddress, limits.laptopConnections});
  // the cap, not the system's default descriptor limit, is what bounds the connections
  raiseDescriptorLimit(limits.maxConnections + 256);
  std::string err;
  // the hooks keep the state alive as long as a thread of the set may still run them
  sp->idle = idleSetStart({[sp](uint64_t key) { serveHook(key); }, [sp] { sweep(*sp); }}, limits.maxWorkers,
                          limits.workerIdle, sweepPace(limits), &err);
  if (!sp->idle) return "readiness set: " + err;
  {
    // Each shard keeps threads that phones never hold, so the laptop's requests and the lead of
    // the shard's waiting connections always find one.
    size_t shards = idleSetShards(*sp->idle), perShard = idleSetShardThreads(*sp->idle);
    size_t kept = (limits.laptopWorkers + shards - 1) / shards;
    sp->phoneSlotsPerShard = perShard > kept + 1 ? perShard - kept : 1;
    sp->servingInShard.assign(shards, 0);
  }
  int backoffMs = 0;
  for (;;) {
    acceptFailure why = acceptFailure::none;
    std::string reason;
    osSocket sock = acceptConnection(listener, &why, &reason);
    if (sock == kNoSocket) {
      if (why == acceptFailure::retry || why == acceptFailure::backOff) {
        // running out of descriptors passes; wait a little instead of spinning
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        if (why == acceptFailure::backOff) std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        continue;
      }
      stopAll(*sp);
      return "accept: " + reason;
    }
    backoffMs = 0;
    takeIn(*sp, sock);
  }
}

namespace {

// Over a cap: say so when the socket takes it at once, and close.
void refuseBusy(osSocket sock) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
  if (sendNow(sock, kBusy) == static_cast<int64_t>(kBusy.size())) {
    shutdownSending(sock);
    // a request already here, left unread, would turn the close into a reset that can cost the answer
    char buf[4096];
    for (int i = 0; i < 16 && receiveNow(sock, buf, sizeof buf) > 0; ++i) {
    }
  }
  closeSocket(sock);
}

bool isLaptop(const serverState& s, const std::string& host) {
  return s.limits.laptopPeer ? s.limits.laptopPeer(host) : loopbackHost(host);
}

// Takes a new connection in, or refuses it over a cap; false when it was refused.
bool takeIn(serverState& s, osSocket sock) {
  auto c = std::make_unique<httpConn>();
  c->sock = sock;
  c->peer = peerAddress(sock);
  c->host = hostOf(c->peer);
  c->localPort = boundPort(sock);
  c->laptop = isLaptop(s, c->host);
  admitted verdict = admitConnection(*s.adm, c->host, c->laptop);
  if (verdict == admitted::overTotal && closeAnIdle(s)) {
    admitInPlace(*s.adm, c->host, c->laptop);
    verdict = admitted::yes;
  }
  if (verdict != admitted::yes) {
    noteRefused(*s.adm, c->host, verdict);
    refuseBusy(sock);
    return false;
  }
  c->srv = &s;
  c->minRate = s.limits.minRate;
  c->rateWindow = s.limits.rateWindow;
  c->shard = idleSetFor(sock, s.servingInShard.size());
  c->accepted = monoClock::now();
  c->parkUntil = c->accepted + s.limits.header;
  setStallLimit(sock, s.limits.stall);
  {
    std::lock_guard lk(s.mu);
    if (s.stopping) shutdownBoth(sock);
    s.live.insert(c.get());
    if (!c->laptop) noteArrival(s, c.get());
  }
  park(c.release());
  return true;
}

// ---- parking: park is called by the thread that lets a connection go (serveHTTP's for a new
// one); serveHook by a pool thread of the idle set once a parked connection is readable ----

uint64_t keyOf(httpConn* c) { return static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(c)); }
httpConn* connOf(uint64_t key) { return reinterpret_cast<httpConn*>(static_cast<std::uintptr_t>(key)); }

int64_t ticks(monoClock::time_point t) { return t.time_since_epoch().count(); }

void park(httpConn* c) {
  c->parkedUntil.store(ticks(c->parkUntil), std::memory_order_release);
  if (!idlePark(*c->srv->idle, c->sock, keyOf(c))) {
    c->parkedUntil.store(0);
    return destroy(c);
  }
  // Last touch of this owner. The set may report the connection to another thread before this
  // line; that thread waits for it, so that nothing of the arming (the readiness set reads the
  // socket) can overlap its use of the connection.
  c->handedOver.store(true, std::memory_order_release);
}

void serveHook(uint64_t key) {
  httpConn* c = connOf(key);
  while (!c->handedOver.exchange(false, std::memory_order_acquire)) std::this_thread::yield();
  c->parkedUntil.store(0, std::memory_order_relaxed);
  if (c->closing) return lingerStep(c);
  serverState& s = *c->srv;
  if (!c->laptop && !c->hasSlot && !takeSlot(s, c)) return;  // it waits its turn, without a thread
  afterServing next = serveReady(*c);
  if (c->hasSlot) releaseSlot(s, c);
  if (next == afterServing::park) return park(c);
  endConn(c);
}

// The slot goes on to waiting connections; the bytes that made them ready are still there, so the
// set reports them at once.
void releaseSlot(serverState& s, httpConn* c) {
  for (httpConn* w : giveSlot(s, c)) {
    w->parkUntil = monoClock::now() + s.limits.header;
    park(w);
  }
}

}  // namespace

bool othersWaiting(const httpConn& c) { return c.srv->waitingCount.load(std::memory_order_relaxed) > 0; }

namespace {

// ---- lingering and the end: called by serveHook's thread once a session is over ----

// Ends a connection so that the peer reads our last answer before it sees the close: our side
// is shut, and what the peer still sends is read (in the idle set) for a short while.
void endConn(httpConn* c) {
  if (c->broken || c->peerDone) return destroy(c);
  shutdownSending(c->sock);
  c->closing = true;
  c->parkUntil = monoClock::now() + kLinger;
  park(c);
}

// A closing connection became readable: swallow what came, close at its end.
void lingerStep(httpConn* c) {
  char buf[16384];
  for (;;) {
    int64_t n = receiveNow(c->sock, buf, sizeof buf);
    if (n == kWouldBlock) return park(c);
    if (n <= 0) return destroy(c);
    c->lingered += static_cast<size_t>(n);
    if (c->lingered >= kLingerBytes) return destroy(c);
  }
}

void destroy(httpConn* c) {
  serverState& s = *c->srv;
  if (c->hasSlot) releaseSlot(s, c);
  releaseConnection(*s.adm, c->host, c->laptop);
  {
    // closed under the lock, so that neither a stop nor the sweep ever shuts down a number the
    // system handed out again
    std::lock_guard lk(s.mu);
    s.live.erase(c);
    closeSocket(c->sock);
    s.cv.notify_all();
  }
  delete c;
}

// ---- sweeping and stopping: sweep is called from the idle set's timer thread, stopAll by
// serveHTTP once accepting has failed for good ----

// Parked connections past their deadline are shut down: the set reports them, and the thread
// that takes them finds their end and closes them quietly.
void sweep(serverState& s) {
  int64_t now = ticks(monoClock::now());
  {
    std::lock_guard lk(s.mu);
    for (httpConn* c : s.live) {
      int64_t until = c->parkedUntil.load(std::memory_order_acquire);
      if (until != 0 && until <= now && c->parkedUntil.compare_exchange_strong(until, 0)) shutdownBoth(c->sock);
    }
  }
  // a connection that waited its turn as long as an idle one may wait has waited enough
  for (httpConn* c : waitedTooLong(s, s.limits.idle)) destroy(c);
}

// How often deadlines are looked at: a fraction of the shortest, so none is overrun by much.
std::chrono::milliseconds sweepPace(const serverLimits& l) {
  auto shortest = std::min({l.header, l.idle, std::chrono::duration_cast<std::chrono::milliseconds>(kLinger)});
  return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

// Ends every connection by failing its socket: parked ones are reported and closed at once,
// served ones fail at their next call; handlers stuck elsewhere get 5 s.
void stopAll(serverState& s) {
  std::unique_lock lk(s.mu);
  s.stopping = true;
  for (httpConn* c : s.live) shutdownBoth(c->sock);
  std::deque<httpConn*> waiting;
  waiting.swap(s.waiting);
  s.waitingCount.store(0);
  lk.unlock();
  for (httpConn* c : waiting) destroy(c);
  lk.lock();
  s.cv.wait_for(lk, std::chrono::seconds(5), [&] { return s.live.empty(); });
  lk.unlock();
  idleSetStop(*s.idle, std::chrono::seconds(1));
}

}  // namespace

}  // namespace kivo
