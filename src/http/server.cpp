#include "http/server.h"

#include "http/admission.h"
#include "http/idleset.h"
#include "base/log.h"
#include "http/mime.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace kivo {

namespace http = boost::beast::http;
namespace net = boost::asio;
using clk = std::chrono::steady_clock;

namespace {

constexpr size_t kStageStart = 16 * 1024;      // what most connections ever need
constexpr size_t kStageSize = 256 * 1024;      // holds a whole header and pipelined requests
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kCollect = 64 * 1024;         // answers up to this size go out with a Content-Length
constexpr int64_t kDrainLimit = 256 * 1024;    // unread body we still swallow to keep a connection
constexpr int64_t kFilePiece = 1 << 22;        // file bytes per send, so progress is heard often
constexpr auto kLinger = std::chrono::seconds(2);  // a closing connection's last bytes may come in
// Read and dropped while lingering: a refused body of a few MiB still in flight must not turn our
// close into a reset that costs the peer its answer; the time bounds the rest.
constexpr size_t kLingerBytes = 16u << 20;

using requestParser = http::request_parser<http::buffer_body>;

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
  void reset() {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    parser->eager(false);
    req = nullptr;
    chunked = false;
    remaining = 0;
    bodyDone = true;
    bodyFailed = false;
    expectContinue = false;
    sentContinue = false;
    isHead = false;
    version = 11;
    keepAlive = true;
  }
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

  void reset() {
    committed = false;
    chunked = false;
    bodyAllowed = true;
    declared = -1;
    sent = 0;
    collected.clear();
    whole = {};
  }
};

}  // namespace

struct serverState;

struct httpConn {
  osSocket sock = kNoSocket;
  std::string peer;
  std::string host;  // the peer's address, as the caps count it
  serverLimits limits;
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
  clk::time_point accepted, headerDeadline, parkUntil;
  // While parked: parkUntil for the sweep, which may end the connection then; 0 otherwise.
  std::atomic<int64_t> parkedUntil{0};
  std::atomic<bool> handedOver{false};  // park has let go of it
  incoming in;
  outgoing out;
};

// ---- socket primitives ----

namespace {

// Moves unconsumed bytes to the front of the stage and makes room after them; false when the
// stage is full at its largest.
bool roomInStage(httpConn& c) {
  if (c.sb > 0) {
    std::memmove(c.stage.get(), c.stage.get() + c.sb, c.se - c.sb);
    c.se -= c.sb;
    c.sb = 0;
  }
  if (c.se < c.cap) return true;
  if (c.cap >= kStageSize) return false;
  size_t grown = c.cap == 0 ? kStageStart : std::min(c.cap * 2, kStageSize);
  std::unique_ptr<char[]> bigger(new char[grown]);
  if (c.se > 0) std::memcpy(bigger.get(), c.stage.get(), c.se);
  c.stage = std::move(bigger);
  c.cap = grown;
  return true;
}

// Receives into the stage: >0 bytes, 0 EOF, -1 failure (a stall counts), kWouldBlock when wait is
// false and nothing is there yet.
int64_t fillStage(httpConn& c, bool wait) {
  if (!roomInStage(c)) return -1;
  char* at = c.stage.get() + c.se;
  size_t room = c.cap - c.se;
  int64_t n = receiveNow(c.sock, at, room);
  if (n == kWouldBlock && wait) {
    idleMayBlock();
    n = receiveSome(c.sock, at, room);
  }
  if (n > 0) c.se += static_cast<size_t>(n);
  if (n == 0) c.peerDone = true;
  return n;
}

// Sends the pieces as one stream; a failure marks the connection broken for good.
bool sendOn(httpConn& c, std::initializer_list<std::string_view> pieces) {
  if (c.broken) return false;
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (total == 0) return true;
  if (total <= kCollect) {
    if (!sendAll(c.sock, pieces.begin(), pieces.size())) c.broken = true;
    return !c.broken;
  }
  // A large send may have to wait for a slow reader, and then the set's other connections must
  // not wait with it; but the socket often takes it all at once, and handing the lead on costs
  // more than the send itself.
  std::string_view rest[4];  // the callers send three pieces at most
  size_t count = 0;
  for (auto p : pieces)
    if (!p.empty()) rest[count++] = p;
  int64_t k = sendSomeNow(c.sock, rest, count);
  if (k == -1) {
    c.broken = true;
    return false;
  }
  size_t done = k > 0 ? static_cast<size_t>(k) : 0;
  size_t first = 0;
  while (first < count && done >= rest[first].size()) done -= rest[first++].size();
  if (first == count) return true;
  rest[first].remove_prefix(done);
  idleMayBlock();
  if (!sendAll(c.sock, rest + first, count - first)) c.broken = true;
  return !c.broken;
}

// "Tue, 15 Nov 1994 08:12:31 GMT", recomputed at most once a second per thread. Spelled out by
// hand: the desktop's locale must not translate the names.
const std::string& httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  thread_local sys_seconds last{};
  thread_local std::string text;
  auto now = floor<seconds>(system_clock::now());
  if (now != last || text.empty()) {
    auto day = floor<days>(now);
    year_month_day ymd{day};
    hh_mm_ss hms{now - day};
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
             static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
             static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
             static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    text = buf;
    last = now;
  }
  return text;
}

bool bodyAllowedFor(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// Writes the status line and headers through Beast's serializer.
bool sendHead(httpConn& c, http::response<http::empty_body>& msg, std::string_view prefixBody = {}) {
  http::response_serializer<http::empty_body> sr{msg};
  sr.split(true);
  boost::system::error_code ec;
  std::string head;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, auto const& buffers) {
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        head.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec) return false;
  }
  return sendOn(c, {head, prefixBody});
}

void sendContinue(httpConn& c) {
  if (c.in.expectContinue && !c.in.sentContinue && !c.out.committed)
    sendOn(c, {"HTTP/1.1 100 Continue\r\n\r\n"});
  c.in.sentContinue = true;
}

}  // namespace

int64_t readBodyAs(request& r, char* buf, size_t n, bool wait);

namespace {

// Swallows up to limit bytes of unread body, of those already received: a refused request never
// waits for its body. True when the body was read to its end.
bool drainBody(request& r, int64_t limit) {
  incoming& in = r.conn->in;
  if (in.bodyDone) return true;
  if (in.expectContinue && !in.sentContinue) return false;
  if (!in.chunked && in.remaining > limit) return false;
  char buf[16384];
  int64_t total = 0;
  while (!in.bodyDone && total <= limit) {
    int64_t n = readBodyAs(r, buf, sizeof buf, false);
    if (n <= 0) break;
    total += n;
  }
  return in.bodyDone;
}

// Sends the status line and headers; decides how the body is framed.
bool commit(request& r, response& w, bool final) {
  httpConn& c = *w.conn;
  incoming& in = c.in;
  outgoing& out = c.out;
  if (out.committed) return !c.broken;
  out.committed = true;
  if (w.status < 100 || w.status > 999) w.status = 500;
  out.bodyAllowed = bodyAllowedFor(w.status);

  if (final && !in.bodyDone) {
    // The handler left body bytes unread: swallow a little so the connection stays usable.
    if (!drainBody(r, kDrainLimit)) in.keepAlive = false;
  } else if (!in.bodyDone && in.expectContinue && !in.sentContinue) {
    in.keepAlive = false;
  }

  http::response<http::empty_body> msg;
  msg.version(in.version);
  msg.result(static_cast<unsigned>(w.status));
  for (auto const& f : w.headers) msg.insert(f.name_string(), f.value());
  if (msg.find(http::field::date) == msg.end()) msg.set(http::field::date, httpDate());

  out.chunked = false;
  out.declared = -1;
  auto cl = msg.find(http::field::content_length);
  if (!out.bodyAllowed) {
    msg.erase(http::field::content_length);
    msg.erase(http::field::transfer_encoding);
  } else {
    msg.erase(http::field::transfer_encoding);
    if (cl != msg.end()) {
      try {
        out.declared = std::stoll(std::string(cl->value()));
      } catch (...) {
        out.declared = -1;
      }
      if (out.declared < 0) msg.erase(http::field::content_length);
    }
    if (out.declared < 0) {
      if (final && (!in.isHead || !out.collected.empty())) {
        out.declared = static_cast<int64_t>(out.collected.size());
        msg.set(http::field::content_length, std::to_string(out.declared));
      } else if (final && in.isHead) {
        // a HEAD answer whose length is unknown says nothing about it
      } else if (in.version >= 11) {
        out.chunked = true;
        msg.set(http::field::transfer_encoding, "chunked");
      } else {
        in.keepAlive = false;
      }
    }
    if (msg.find(http::field::content_type) == msg.end() && !out.collected.empty())
      msg.set(http::field::content_type, sniffType(out.collected));
  }
  auto conn = msg.find(http::field::connection);
  if (conn != msg.end() && boost::beast::iequals(conn->value(), "close")) in.keepAlive = false;
  msg.keep_alive(in.keepAlive);
  if (in.isHead || !out.bodyAllowed) {
    out.collected.clear();
    return sendHead(c, msg);
  }
  if (!out.whole.empty() && !out.chunked && out.declared == static_cast<int64_t>(out.whole.size())) {
    out.sent = out.declared;
    return sendHead(c, msg, out.whole);
  }
  std::string body;
  body.swap(out.collected);
  if (out.chunked || body.empty()) {
    bool ok = sendHead(c, msg);
    if (ok && !body.empty()) ok = writeBody(w, body);
    return ok;
  }
  if (out.declared >= 0 && static_cast<int64_t>(body.size()) > out.declared)
    body.resize(static_cast<size_t>(out.declared));
  out.sent = static_cast<int64_t>(body.size());
  return sendHead(c, msg, body);
}

}  // namespace

// ---- request accessors ----

namespace {
// Queries decode "+" as a space, as form posts and browsers mean it.
boost::urls::encoding_opts plusAsSpace() {
  boost::urls::encoding_opts o;
  o.space_as_plus = true;
  return o;
}
}  // namespace

std::string query(const request& r, std::string_view key) {
  for (auto const& [k, v] : r.params)
    if (k == key) return v;
  return "";
}

bool hasQuery(const request& r, std::string_view key) {
  for (auto const& p : r.params)
    if (p.first == key) return true;
  return false;
}

std::string header(const request& r, std::string_view name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : std::string(it->value());
}

namespace {
bool validCookieByte(unsigned char b) { return b > 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string cookie(const request& r, std::string_view name) {
  auto [from, to] = r.headers.equal_range(http::field::cookie);
  for (auto it = from; it != to; ++it) {
    std::string_view line = it->value();
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimSpaces(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!std::all_of(v.begin(), v.end(), [](char ch) { return validCookieByte(static_cast<unsigned char>(ch)); }))
        continue;
      return std::string(v);
    }
  }
  return "";
}

// ---- request body ----

namespace {
// The body ended early, failed or stalled: the connection cannot carry another request.
int64_t bodyFailed(httpConn& c, int64_t k) {
  if (k < 0) c.broken = true;  // the peer may have only half-closed: it can still read our answer
  c.in.bodyFailed = true;
  c.in.keepAlive = false;
  return -1;
}
}  // namespace

int64_t readBody(request& r, char* buf, size_t n) { return readBodyAs(r, buf, n, true); }

// Reads what the body has next; with wait false only what was already received (kWouldBlock
// when nothing was). A wait that sees no byte for the stall limit fails the body.
int64_t readBodyAs(request& r, char* buf, size_t n, bool wait) {
  httpConn& c = *r.conn;
  incoming& in = c.in;
  if (in.bodyDone || n == 0) return 0;
  if (c.broken || in.bodyFailed) return -1;
  if (wait) sendContinue(c);
  if (!in.chunked) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), in.remaining));
    if (c.se > c.sb) {
      size_t k = std::min(want, c.se - c.sb);
      std::memcpy(buf, c.stage.get() + c.sb, k);
      c.sb += k;
      in.remaining -= static_cast<int64_t>(k);
      if (in.remaining == 0) in.bodyDone = true;
      return static_cast<int64_t>(k);
    }
    int64_t k = receiveNow(c.sock, buf, want);
    if (k == kWouldBlock && wait) {
      idleMayBlock();
      k = receiveSome(c.sock, buf, want);
    }
    if (k == kWouldBlock) return k;
    if (k > 0) {
      in.remaining -= k;
      if (in.remaining == 0) in.bodyDone = true;
      return k;
    }
    return bodyFailed(c, k);
  }
  auto& p = *in.parser;
  auto& body = p.get().body();
  body.data = buf;
  body.size = n;
  body.more = true;
  for (;;) {
    if (c.se > c.sb) {
      boost::system::error_code ec;
      size_t used = p.put(net::buffer(c.stage.get() + c.sb, c.se - c.sb), ec);
      c.sb += used;
      int64_t got = static_cast<int64_t>(n - body.size);
      if (p.is_done()) {
        in.bodyDone = true;
        return got;
      }
      if (ec == http::error::need_buffer) return got;
      if (ec && ec != http::error::need_more) {
        in.bodyFailed = true;
        in.keepAlive = false;
        return got > 0 ? got : -1;
      }
      if (got > 0) return got;
      if (used > 0) continue;
    }
    int64_t k = fillStage(c, wait);
    if (k == kWouldBlock) return k;
    if (k <= 0) return bodyFailed(c, k);
  }
}

std::string readBodyUpTo(request& r, size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    int64_t n = readBody(r, buf, std::min(sizeof buf, max - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// ---- response ----

void setHeader(response& w, std::string_view name, std::string_view value) { w.headers.set(name, value); }

bool headersSent(const response& w) { return w.conn && w.conn->out.committed; }

bool writeBody(response& w, std::string_view data) {
  httpConn& c = *w.conn;
  outgoing& out = c.out;
  if (c.broken) return false;
  if (data.empty()) return true;
  if (!out.committed) {
    if (out.collected.size() + data.size() <= kCollect) {
      out.collected.append(data);
      return true;
    }
    if (!commit(*c.in.req, w, false)) return false;
  }
  if (c.in.isHead || !out.bodyAllowed) {
    out.sent += static_cast<int64_t>(data.size());
    return true;
  }
  if (out.chunked) {
    char head[32];
    int hn = snprintf(head, sizeof head, "%zx\r\n", data.size());
    return sendOn(c, {std::string_view(head, static_cast<size_t>(hn)), data, "\r\n"});
  }
  if (out.declared >= 0) {
    int64_t room = out.declared - out.sent;
    if (static_cast<int64_t>(data.size()) > room) {
      // never send more than announced: the extra bytes would be taken for the next answer
      if (room > 0) sendOn(c, {data.substr(0, static_cast<size_t>(room))});
      out.sent = out.declared;
      return false;
    }
  }
  out.sent += static_cast<int64_t>(data.size());
  return sendOn(c, {data});
}

bool writeWhole(response& w, std::string_view body) {
  httpConn& c = *w.conn;
  outgoing& out = c.out;
  if (c.broken) return false;
  if (out.committed || !out.collected.empty() || body.size() <= kCollect) return writeBody(w, body);
  w.headers.set(http::field::content_length, std::to_string(body.size()));
  out.whole = body;
  bool ok = commit(*c.in.req, w, false);
  out.whole = {};
  // a status without a body, or a HEAD request, sent the head alone
  if (ok && out.sent != out.declared) return writeBody(w, body);
  return ok;
}

bool flushBody(response& w) {
  httpConn& c = *w.conn;
  if (c.broken) return false;
  if (!c.out.committed) return commit(*c.in.req, w, false);
  return true;
}

bool sendFile(response& w, osFile file, int64_t offset, int64_t length, const countHook& counted) {
  httpConn& c = *w.conn;
  outgoing& out = c.out;
  if (!out.committed && !commit(*c.in.req, w, false)) return false;
  if (c.broken) return false;
  if (c.in.isHead || !out.bodyAllowed || length <= 0) return true;
  if (out.declared >= 0) length = std::min(length, out.declared - out.sent);
  if (out.chunked) {
    char head[32];
    int hn = snprintf(head, sizeof head, "%llx\r\n", static_cast<unsigned long long>(length));
    if (!sendOn(c, {std::string_view(head, static_cast<size_t>(hn))})) return false;
  }
  if (length > static_cast<int64_t>(kCollect)) idleMayBlock();
  int64_t at = offset;
  int64_t left = length;
  while (left > 0) {
    int64_t k = sendFilePiece(c.sock, file, at, std::min(left, kFilePiece));
    if (k <= 0) {
      // a file that shrank under us cannot give what the header promised
      c.broken = true;
      return false;
    }
    at += k;
    left -= k;
    out.sent += k;
    if (counted) counted(k);
  }
  if (out.chunked) return sendOn(c, {"\r\n"});
  return true;
}

void httpError(response& w, int status, std::string_view message) {
  w.headers.erase(http::field::content_length);
  w.headers.set(http::field::content_type, "text/plain; charset=utf-8");
  w.headers.set("X-Content-Type-Options", "nosniff");
  if (!headersSent(w)) w.status = status;
  std::string body(message);
  body += '\n';
  writeBody(w, body);
}

// ---- the connection loop ----

namespace {

void plainRefusal(httpConn& c, int status, std::string_view reason) {
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::to_string(status) + " " + std::string(reason);
  sendOn(c, {msg});
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

enum class headerState { done, more, failed };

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
    if (clk::now() >= c.headerDeadline) return headerState::failed;
    int64_t n = fillStage(c, false);
    if (n == kWouldBlock) return headerState::more;
    if (n <= 0) return headerState::failed;
  }
  p.eager(true);  // from here on, take as much body as the window holds per call
  return headerState::done;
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
  if (r.headers.count(http::field::transfer_encoding) && !p.chunked()) {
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
bool runHandler(httpConn& c, const handlerFn& handler, request& r, response& w) {
  try {
    handler(r, w);
    return true;
  } catch (const std::exception& e) {
    logLine("http: panic serving %s: %s", c.peer.c_str(), e.what());
  } catch (...) {
    logLine("http: panic serving %s", c.peer.c_str());
  }
  return false;
}

// Sends what the handler left unsent and ends the body's framing. True when the connection can
// carry another request.
bool finishExchange(httpConn& c, request& r, response& w) {
  if (!c.out.committed) commit(r, w, true);
  if (c.broken) return false;
  if (c.out.bodyAllowed && !c.in.isHead) {
    if (c.out.chunked) {
      sendOn(c, {"0\r\n\r\n"});
    } else if (c.out.declared >= 0 && c.out.sent < c.out.declared) {
      return false;  // the peer waits for bytes that will never come
    }
  }
  if (!c.in.bodyDone && !drainBody(r, kDrainLimit)) return false;
  return c.in.keepAlive && !c.broken;
}

enum class afterServing { park, close };

// Reads and answers the requests whose bytes are at hand; parks the connection once it would
// have to wait for the next ones (c.parkUntil says until when), or ends it.
afterServing serveReady(httpConn& c, const handlerFn& handler) {
  for (;;) {
    if (!c.midHeader) {
      if (c.se == c.sb) {
        int64_t n = fillStage(c, false);
        if (n == kWouldBlock) {
          c.parkUntil = c.first ? c.accepted + c.limits.header : clk::now() + c.limits.idle;
          return afterServing::park;
        }
        if (n <= 0) return afterServing::close;
      }
      // the first byte of a request: its header must now come in time
      c.midHeader = true;
      c.headerDeadline = c.first ? c.accepted + c.limits.header : clk::now() + c.limits.header;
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
    request r;
    if (!admitRequest(c, r)) return afterServing::close;
    response w;
    w.conn = &c;
    if (!runHandler(c, handler, r, w) || !finishExchange(c, r, w)) return afterServing::close;
    // a pipelined request is served at once; otherwise the connection waits without a thread
    if (c.se == c.sb) {
      c.parkUntil = clk::now() + c.limits.idle;
      return afterServing::park;
    }
  }
}

}  // namespace

// ---- the server: admission, the idle set, the ends of connections ----

struct serverState {
  handlerFn handler;
  serverLimits limits;
  std::shared_ptr<admissions> adm;
  std::shared_ptr<idleSet> idle;
  std::mutex mu;
  std::condition_variable cv;
  std::set<httpConn*> live;
  bool stopping = false;
};

namespace {

uint64_t keyOf(httpConn* c) { return static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(c)); }
httpConn* connOf(uint64_t key) { return reinterpret_cast<httpConn*>(static_cast<std::uintptr_t>(key)); }

int64_t ticks(clk::time_point t) { return t.time_since_epoch().count(); }

void destroy(httpConn* c) {
  serverState& s = *c->srv;
  releaseConnection(*s.adm, c->host);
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

// Ends a connection so that the peer reads our last answer before it sees the close: our side
// is shut, and what the peer still sends is read (in the idle set) for a short while.
void endConn(httpConn* c) {
  if (c->broken || c->peerDone) return destroy(c);
  shutdownSending(c->sock);
  c->closing = true;
  c->parkUntil = clk::now() + kLinger;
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

void serveHook(uint64_t key) {
  httpConn* c = connOf(key);
  while (!c->handedOver.exchange(false, std::memory_order_acquire)) std::this_thread::yield();
  c->parkedUntil.store(0, std::memory_order_relaxed);
  if (c->closing) return lingerStep(c);
  if (serveReady(*c, c->srv->handler) == afterServing::park) return park(c);
  endConn(c);
}

// Parked connections past their deadline are shut down: the set reports them, and the thread
// that takes them finds their end and closes them quietly.
void sweep(serverState& s) {
  int64_t now = ticks(clk::now());
  std::lock_guard lk(s.mu);
  for (httpConn* c : s.live) {
    int64_t until = c->parkedUntil.load(std::memory_order_acquire);
    if (until != 0 && until <= now && c->parkedUntil.compare_exchange_strong(until, 0)) shutdownBoth(c->sock);
  }
}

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

// Takes a new connection in, or refuses it over a cap; false when it was refused.
bool takeIn(serverState& s, osSocket sock) {
  auto c = std::make_unique<httpConn>();
  c->sock = sock;
  c->peer = peerAddress(sock);
  c->host = hostOf(c->peer);
  if (admitConnection(*s.adm, c->host) != admitted::yes) {
    refuseBusy(sock);
    return false;
  }
  c->limits = s.limits;
  c->srv = &s;
  c->accepted = clk::now();
  c->parkUntil = c->accepted + s.limits.header;
  setStallLimit(sock, s.limits.stall);
  {
    std::lock_guard lk(s.mu);
    if (s.stopping) shutdownBoth(sock);
    s.live.insert(c.get());
  }
  park(c.release());
  return true;
}

// Ends every connection by failing its socket: parked ones are reported and closed at once,
// served ones fail at their next call; handlers stuck elsewhere get 5 s.
void stopAll(serverState& s) {
  std::unique_lock lk(s.mu);
  s.stopping = true;
  for (httpConn* c : s.live) shutdownBoth(c->sock);
  s.cv.wait_for(lk, std::chrono::seconds(5), [&] { return s.live.empty(); });
  lk.unlock();
  idleSetStop(*s.idle, std::chrono::seconds(1));
}

// How often deadlines are looked at: a fraction of the shortest, so none is overrun by much.
std::chrono::milliseconds sweepPace(const serverLimits& l) {
  auto shortest = std::min({l.header, l.idle, std::chrono::duration_cast<std::chrono::milliseconds>(kLinger)});
  return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

}  // namespace

// ---- listening ----

std::string serveHTTP(osSocket listener, handlerFn handler, serverLimits limits) {
  auto sp = std::make_shared<serverState>();
  sp->handler = std::move(handler);
  sp->limits = limits;
  sp->adm = newAdmissions({limits.maxConnections, limits.maxPerAddress});
  // the cap, not the system's default descriptor limit, is what bounds the connections
  raiseDescriptorLimit(limits.maxConnections + 256);
  std::string err;
  // the hooks keep the state alive as long as a thread of the set may still run them
  sp->idle = idleSetStart({[sp](uint64_t key) { serveHook(key); }, [sp] { sweep(*sp); }}, limits.maxWorkers,
                          limits.workerIdle, sweepPace(limits), &err);
  if (!sp->idle) return "readiness set: " + err;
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

}  // namespace kivo
