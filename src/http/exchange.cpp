#include "http/exchange.h"

#include "http/connection.h"
#include "http/dates.h"
#include "http/idleset.h"
#include "http/mime.h"
#include "http/ows.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kivo {

namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {
constexpr int64_t kDrainLimit = 256 * 1024;  // unread body we still swallow to keep a connection
constexpr int64_t kFilePiece = 1 << 22;      // file bytes per send, so progress is heard often
}  // namespace

// ---- request accessors: called by handlers ----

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
}  // namespace

std::string cookie(const request& r, std::string_view name) {
  auto [from, to] = r.headers.equal_range(http::field::cookie);
  for (auto it = from; it != to; ++it) {
    std::string_view line = it->value();
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimOWS(line.substr(0, semi));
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

// ---- the request body: read by handlers; what they leave is drained by the end of the exchange ----

namespace {

void sendContinue(httpConn& c) {
  if (c.in.expectContinue && !c.in.sentContinue && !c.out.committed)
    sendOn(c, {"HTTP/1.1 100 Continue\r\n\r\n"});
  c.in.sentContinue = true;
}

// The body ended early, failed or stalled: the connection cannot carry another request.
int64_t bodyFailed(httpConn& c, int64_t k) {
  if (k < 0) c.broken = true;  // the peer may have only half-closed: it can still read our answer
  c.in.bodyFailed = true;
  c.in.keepAlive = false;
  return -1;
}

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

}  // namespace

int64_t readBody(request& r, char* buf, size_t n) { return readBodyAs(r, buf, n, true); }

std::string readBodyUpTo(request& r, size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    int64_t n = readBody(r, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) throw bodyCut();
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// ---- the head of the answer: sent by a handler's first write past the collected size, or by the
// end of the exchange ----

namespace {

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
  if (msg.find(http::field::date) == msg.end()) msg.set(http::field::date, httpDateNow());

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

// ---- the answer: written by handlers ----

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

namespace {
// Keeps the head of an answer back until the file's first bytes join it. Sent alone, the head is
// a segment of its own, and a client that reads into a buffer finds the body at a page boundary
// of its stream, which made curl's own copy of every 16 KiB several times slower on some CPUs.
struct headHold {
  osSocket sock;
  bool on;
  headHold(osSocket s, bool hold) : sock(s), on(hold) {
    if (on) holdPartialSegments(sock, true);
  }
  void release() {
    if (on) holdPartialSegments(sock, false);
    on = false;
  }
  ~headHold() { release(); }
  headHold(const headHold&) = delete;
  headHold& operator=(const headHold&) = delete;
};
}  // namespace

bool sendFile(response& w, osFile file, int64_t offset, int64_t length, const countHook& counted) {
  httpConn& c = *w.conn;
  outgoing& out = c.out;
  headHold hold(c.sock, !out.committed && length > 0 && !c.in.isHead);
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
    int64_t k = sendFilePiece(c.sock, file, at, filePiece(c, left, kFilePiece));
    hold.release();
    if (k <= 0) {
      // a file that shrank under us cannot give what the header promised
      c.broken = true;
      return false;
    }
    at += k;
    left -= k;
    out.sent += k;
    if (counted && !counted(k)) {
      // the laptop stopped this send: what the buffers still hold is not sent either
      dropUnsentOnClose(c.sock);
      c.broken = true;
      return false;
    }
    if (!keepsPace(c, k)) {
      c.broken = true;  // a reader too slow to share the threads with the waiting ones
      return false;
    }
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

// ---- the end of an exchange: called by the session loop once the handler returned ----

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

}  // namespace kivo
