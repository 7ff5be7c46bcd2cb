/*
 * Serves HTTP/1.0 and 1.1 over blocking sockets with one detached thread per connection, using
 * Beast only to parse requests and format response headers. serveHTTP accepts connections and
 * starts serveConn, which runs serveOne per request until the connection must end. serveOne parses
 * a header from the connection's stage buffer, builds the request and runs the handler. The
 * handler reads the body through readBody and answers through write, flush and sendFile. Early
 * output waits in collected until commit sends the headers and picks Content-Length, chunked or
 * close-delimited framing; afterwards serveOne ends the body, drains unread request bytes and
 * decides on keep-alive.
 */
#include "http.h"

#include "log.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace http = boost::beast::http;
namespace net = boost::asio;
using clk = std::chrono::steady_clock;

namespace {

constexpr size_t kStageSize = 256 * 1024;      // holds a whole header and pipelined requests
// Largest request header accepted; it is a quarter of the stage, so a full header plus pipelined
// bytes still fit.
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kCollect = 64 * 1024;         // answers up to this size go out with a Content-Length
constexpr int64_t kDrainLimit = 256 * 1024;    // unread body we still swallow to keep a connection
// Requested kernel receive and send buffer size for each accepted socket.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

}  // namespace

// State of one connection, shared by serveOne, readBody, write and commit through the conn
// pointers of request and response; serveOne resets the per-request fields before each handler
// call.
struct httpConn {
  int fd = -1;
  std::string peer;
  serverLimits limits;
  std::unique_ptr<char[]> stage{new char[kStageSize]};
  // Bytes in [sb, se) of stage are received but not yet consumed; they can hold body bytes and the
  // start of a pipelined request, which is why every reader takes them before calling recv.
  size_t sb = 0, se = 0;  // staged, not yet consumed bytes
  bool broken = false;    // the socket failed; nothing more can be said on it

  // the current request
  std::unique_ptr<http::request_parser<http::buffer_body>> parser;
  // Chooses how readBody reads: raw against remaining, or through the parser when the body is
  // chunked.
  bool chunkedIn = false;
  int64_t remaining = 0;  // identity body bytes still to come
  // True when no body bytes remain to be read; the default means a fresh connection has nothing to
  // drain.
  bool bodyDone = true;
  bool bodyFailed = false;  // the body ended early or was malformed; the connection cannot go on
  // Set only when a 1.1 client sent Expect: 100-continue and a body is pending; sentContinue turns
  // true on the first body read or commit, whether or not the interim answer actually went out.
  bool expectContinue = false;
  bool sentContinue = false;
  bool isHead = false;
  unsigned version = 11;
  bool keepAlive = true;

  // the current response
  bool committed = false;
  bool chunkedOut = false;
  // False for 1xx, 204 and 304 answers, whose body bytes are counted but never sent.
  bool bodyAllowed = true;
  int64_t declared = -1;  // Content-Length that went out, or -1
  int64_t sent = 0;       // body bytes sent (identity) or counted (HEAD)
  // Up to kCollect bytes written before commit, so a short answer goes out with an exact length
  // and a sniffed type.
  std::string collected;
  // Points at the request on serveOne's stack; it is valid only while that request is being
  // served.
  request* req = nullptr;
};

// ---- socket primitives ----

namespace {

// Waits until fd is readable; false on time-out or failure. A zero deadline waits for ever.
bool waitReadable(int fd, clk::time_point deadline) {
  for (;;) {
    int ms = -1;
    // A default time_point means no deadline, and poll's -1 then waits without limit.
    if (deadline != clk::time_point{}) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::now()).count();
      if (left <= 0) return false;
      // Clamped so the millisecond count fits poll's int argument.
      ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    // An interrupted wait goes round again with the time left recomputed.
    if (errno != EINTR) return false;
  }
}

// Receives into the stage after moving unconsumed bytes to its front. >0 bytes, 0 EOF, -1 failure.
ssize_t fillStage(httpConn& c, clk::time_point deadline) {
  // Compacts the stage: unconsumed bytes move to offset 0 so recv gets the largest free tail.
  if (c.sb > 0) {
    std::memmove(c.stage.get(), c.stage.get() + c.sb, c.se - c.sb);
    c.se -= c.sb;
    c.sb = 0;
  }
  // A stage full of unconsumed bytes has no room left, so this is reported as a failure.
  if (c.se == kStageSize) return -1;
  if (!waitReadable(c.fd, deadline)) return -1;
  for (;;) {
    ssize_t n = recv(c.fd, c.stage.get() + c.se, kStageSize - c.se, 0);
    if (n >= 0) {
      // A return of 0 means the peer closed its side.
      c.se += static_cast<size_t>(n);
      return n;
    }
    if (errno != EINTR) return -1;
  }
}

bool sendAll(httpConn& c, const char* p, size_t n) {
  while (n > 0 && !c.broken) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; any error marks
    // the connection broken so every later send fails at once.
    ssize_t k = send(c.fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      c.broken = true;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return !c.broken;
}

bool sendVec(httpConn& c, iovec* iov, int cnt) {
  while (cnt > 0 && !c.broken) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(cnt);
    ssize_t k = sendmsg(c.fd, &m, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      c.broken = true;
      return false;
    }
    size_t left = static_cast<size_t>(k);
    // Skips buffers sent in full and trims the first partial one, changing the caller's array:
    // with lengths 100 and 50 and 120 bytes sent, the first is dropped and the second keeps its
    // last 30 bytes.
    while (cnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --cnt;
    }
    if (cnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return !c.broken;
}

// Formats an IPv4 peer as a.b.c.d:port and an IPv6 peer as [addr]:port; any other family gives an
// empty string.
std::string peerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

// "Tue, 15 Nov 1994 08:12:31 GMT", recomputed at most once a second per thread.
const std::string& httpDate() {
  // Thread-local, so no lock is needed; the returned reference stays valid until this thread's
  // next call in a later second.
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last) {
    tm t{};
    gmtime_r(&now, &t);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
    text = buf;
    last = now;
  }
  return text;
}

// 1xx, 204 and 304 answers carry no body.
bool bodyAllowedFor(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// The content type of an answer that did not state one, from its first bytes.
std::string sniff(std::string_view p) {
  // starts compares bytes exactly; startsCI first skips leading spaces, tabs, CR and LF, then
  // compares the lowercased input against a lowercase pattern.
  auto starts = [&](std::string_view s) { return p.substr(0, s.size()) == s; };
  auto startsCI = [&](std::string_view s) {
    size_t i = 0;
    while (i < p.size() && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r')) ++i;
    if (p.size() - i < s.size()) return false;
    for (size_t j = 0; j < s.size(); ++j)
      if (std::tolower(static_cast<unsigned char>(p[i + j])) != s[j]) return false;
    return true;
  };
  if (startsCI("<!doctype html") || startsCI("<html") || startsCI("<head") || startsCI("<body"))
    return "text/html; charset=utf-8";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("PK\x03\x04")) return "application/zip";
  // Any control byte other than tab, LF, FF, CR and ESC in the first 512 bytes marks binary data;
  // bytes of 0x7F and above pass, so UTF-8 text stays text/plain.
  for (unsigned char ch : p.substr(0, 512)) {
    if (ch <= 0x08 || ch == 0x0B || (ch >= 0x0E && ch <= 0x1A) || (ch >= 0x1C && ch <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Writes the status line and headers through Beast's serializer.
bool sendHead(httpConn& c, http::response<http::empty_body>& msg, std::string_view prefixBody = {}) {
  http::response_serializer<http::empty_body> sr{msg};
  // split makes the serializer stop after the header, so only the status line and fields are
  // gathered into head.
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
  // The header and an optional body prefix leave in one sendmsg call.
  iovec iov[2] = {{head.data(), head.size()},
                  {const_cast<char*>(prefixBody.data()), prefixBody.size()}};
  return sendVec(c, iov, prefixBody.empty() ? 1 : 2);
}

// The interim answer only goes out before the final headers; sentContinue is set even when nothing
// is sent, so later body reads never try again.
void sendContinue(httpConn& c) {
  if (c.expectContinue && !c.sentContinue && !c.committed) {
    static const char msg[] = "HTTP/1.1 100 Continue\r\n\r\n";
    sendAll(c, msg, sizeof msg - 1);
  }
  c.sentContinue = true;
}

// Swallows up to limit bytes of unread body; true when the body was read to its end.
bool drainBody(request& r, int64_t limit) {
  httpConn& c = *r.conn;
  if (c.bodyDone) return true;
  // A client waiting for 100 Continue has not sent its body, so reading would block; the body is
  // reported unfinished instead.
  if (c.expectContinue && !c.sentContinue) return false;
  // A known-length body longer than limit is not read at all; a chunked one is read until more
  // than limit bytes have arrived.
  if (!c.chunkedIn && c.remaining > limit) return false;
  char buf[16384];
  int64_t total = 0;
  while (!c.bodyDone && total <= limit) {
    int64_t n = readBody(r, buf, sizeof buf);
    if (n <= 0) break;
    total += n;
  }
  // The caller drops keep-alive when this is false, since leftover body bytes would otherwise be
  // parsed as the next request.
  return c.bodyDone;
}

// Sends the status line and headers; decides how the body is framed.
bool commit(request& r, response& w, bool final) {
  // Called with final false from write, flush and sendFile when output must start, and with final
  // true from serveOne after a handler returned without sending; a second call only reports
  // whether the connection still works.
  httpConn& c = *w.conn;
  if (c.committed) return !c.broken;
  c.committed = true;
  // A status outside 100..999 becomes 500.
  if (w.status < 100 || w.status > 999) w.status = 500;
  c.bodyAllowed = bodyAllowedFor(w.status);

  // Only the final commit drains, since after a non-final one the handler may still read the body
  // itself.
  if (final && !c.bodyDone) {
    // The handler left body bytes unread: swallow a little so the connection stays usable.
    if (!drainBody(r, kDrainLimit)) c.keepAlive = false;
  } else if (!c.bodyDone && c.expectContinue && !c.sentContinue) {
    c.keepAlive = false;
  }

  http::response<http::empty_body> msg;
  msg.version(c.version);
  msg.result(static_cast<unsigned>(w.status));
  for (auto const& f : w.headers) msg.insert(f.name_string(), f.value());
  // A Date field is added unless the handler set one.
  if (msg.find(http::field::date) == msg.end()) msg.set(http::field::date, httpDate());

  c.chunkedOut = false;
  c.declared = -1;
  auto cl = msg.find(http::field::content_length);
  if (!c.bodyAllowed) {
    msg.erase(http::field::content_length);
    msg.erase(http::field::transfer_encoding);
  } else {
    // A handler's Transfer-Encoding is always dropped; framing is chosen here.
    msg.erase(http::field::transfer_encoding);
    if (cl != msg.end()) {
      try {
        // An unparsable or negative Content-Length is removed and the length treated as unknown.
        c.declared = std::stoll(std::string(cl->value()));
      } catch (...) {
        c.declared = -1;
      }
      if (c.declared < 0) msg.erase(http::field::content_length);
    }
    if (c.declared < 0) {
      // A final commit knows the whole body: a handler that wrote 10 bytes and returned gets
      // Content-Length: 10, and one that wrote nothing gets 0, except for HEAD.
      if (final && (!c.isHead || !c.collected.empty())) {
        c.declared = static_cast<int64_t>(c.collected.size());
        msg.set(http::field::content_length, std::to_string(c.declared));
      } else if (final && c.isHead) {
        // a HEAD answer whose length is unknown says nothing about it
      } else if (c.version >= 11) {
        c.chunkedOut = true;
        msg.set(http::field::transfer_encoding, "chunked");
      } else {
        c.keepAlive = false;
      }
    }
    // The type is sniffed only from collected bytes; output that starts streaming with nothing
    // collected gets no Content-Type.
    if (msg.find(http::field::content_type) == msg.end() && !c.collected.empty())
      msg.set(http::field::content_type, sniff(c.collected));
  }
  auto conn = msg.find(http::field::connection);
  // A handler's Connection: close ends the connection; keep_alive then writes the Connection field
  // to match the version.
  if (conn != msg.end() && boost::beast::iequals(conn->value(), "close")) c.keepAlive = false;
  msg.keep_alive(c.keepAlive);
  // HEAD and bodiless statuses send only the head; collected bytes are discarded, and later writes
  // are just counted.
  if (c.isHead || !c.bodyAllowed) {
    c.collected.clear();
    return sendHead(c, msg);
  }
  std::string body;
  body.swap(c.collected);
  // Chunked output sends the head alone, then the collected bytes as one chunk through write,
  // which now sees the response committed.
  if (c.chunkedOut || body.empty()) {
    bool ok = sendHead(c, msg);
    if (ok && !body.empty()) ok = write(w, body);
    return ok;
  }
  // Collected bytes beyond a declared Content-Length are cut off, and sent counts what goes out,
  // so later writes respect the remaining room.
  if (c.declared >= 0 && static_cast<int64_t>(body.size()) > c.declared) body.resize(static_cast<size_t>(c.declared));
  c.sent = static_cast<int64_t>(body.size());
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

// Returns the first matching key's decoded value; a missing key, a key without "=" and an
// unparsable query all give an empty string, and hasQuery tells these apart.
std::string query(const request& r, std::string_view key) {
  auto q = boost::urls::parse_query(r.rawQuery);
  if (!q) return "";
  for (auto const& p : *q) {
    if (p.key.decode(plusAsSpace()) == key) return p.has_value ? p.value.decode(plusAsSpace()) : std::string();
  }
  return "";
}

bool hasQuery(const request& r, std::string_view key) {
  auto q = boost::urls::parse_query(r.rawQuery);
  if (!q) return false;
  for (auto const& p : *q)
    if (p.key.decode(plusAsSpace()) == key) return true;
  return false;
}

// The value of the first field with that name, or empty when it is absent.
std::string header(const request& r, std::string_view name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : std::string(it->value());
}

namespace {
// Printable ASCII except space, double quote, semicolon and backslash; commas pass.
bool validCookieByte(unsigned char b) { return b > 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

// Searches every Cookie field, pair by pair, for the first exact-name match whose value, stripped
// of surrounding quotes, has only valid bytes; invalid values are skipped, so for b="x y"; b=2 the
// space rejects the first value and the answer is 2.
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

int64_t readBody(request& r, char* buf, size_t n) {
  // Returns the body bytes placed in buf, 0 once the body has ended or for an n of 0, and -1 when
  // the body or socket failed; a call can return fewer than n bytes.
  httpConn& c = *r.conn;
  if (c.bodyDone || n == 0) return 0;
  if (c.broken || c.bodyFailed) return -1;
  // The first body read sends 100 Continue when the client asked for it.
  sendContinue(c);
  if (!c.chunkedIn) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), c.remaining));
    // Staged bytes come first, and such a call returns only those, even when more could be
    // received.
    if (c.se > c.sb) {
      size_t k = std::min(want, c.se - c.sb);
      std::memcpy(buf, c.stage.get() + c.sb, k);
      c.sb += k;
      c.remaining -= static_cast<int64_t>(k);
      if (c.remaining == 0) c.bodyDone = true;
      return static_cast<int64_t>(k);
    }
    for (;;) {
      // Received straight into the caller's buffer, bypassing the stage.
      ssize_t k = recv(c.fd, buf, want, 0);
      if (k > 0) {
        c.remaining -= k;
        if (c.remaining == 0) c.bodyDone = true;
        return k;
      }
      if (k < 0 && errno == EINTR) continue;
      // the peer may have only half-closed: it can still read our answer
      if (k < 0) c.broken = true;
      // A close or error before the whole body arrived fails the body and ends the connection
      // after the answer.
      c.bodyFailed = true;
      c.keepAlive = false;
      return -1;
    }
  }
  // The parser writes decoded chunk data straight into buf and shrinks body.size as it goes, so n
  // - body.size is the count produced so far.
  auto& p = *c.parser;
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
        c.bodyDone = true;
        return got;
      }
      // need_buffer means buf is full.
      if (ec == http::error::need_buffer) return got;
      if (ec && ec != http::error::need_more) {
        c.bodyFailed = true;
        c.keepAlive = false;
        return got > 0 ? got : -1;
      }
      // Input used without producing data was chunk framing, so parsing continues.
      if (got > 0) return got;
      if (used > 0) continue;
    }
    // More input is waited for without a deadline.
    ssize_t k = fillStage(c, {});
    if (k <= 0) {
      if (k < 0) c.broken = true;
      c.bodyFailed = true;
      c.keepAlive = false;
      return -1;
    }
  }
}

// Reads until max bytes, the body's end or a failure, returning what arrived; with max 40000 the
// reads are 16384, 16384 and 7232 bytes. A failure looks the same as an early end.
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

bool headersSent(const response& w) { return w.conn && w.conn->committed; }

bool write(response& w, std::string_view data) {
  httpConn& c = *w.conn;
  if (c.broken) return false;
  // An empty write never commits.
  if (data.empty()) return true;
  if (!c.committed) {
    // Output is buffered until it would exceed kCollect in total: writes of 60 KiB and then 10 KiB
    // commit on the second, which on HTTP/1.1 without a Content-Length sends the 60 KiB as one
    // chunk and the 10 KiB as the next.
    if (c.collected.size() + data.size() <= kCollect) {
      c.collected.append(data);
      return true;
    }
    if (!commit(*c.req, w, false)) return false;
  }
  // HEAD and bodiless answers only count the bytes.
  if (c.isHead || !c.bodyAllowed) {
    c.sent += static_cast<int64_t>(data.size());
    return true;
  }
  if (c.chunkedOut) {
    char head[32];
    // Each write is one chunk: hex size line, data and CRLF in a single sendmsg.
    int hn = snprintf(head, sizeof head, "%zx\r\n", data.size());
    iovec iov[3] = {{head, static_cast<size_t>(hn)},
                    {const_cast<char*>(data.data()), data.size()},
                    {const_cast<char*>("\r\n"), 2}};
    return sendVec(c, iov, 3);
  }
  // Returns false when data overruns the declared length, after sending the part that fits.
  if (c.declared >= 0) {
    int64_t room = c.declared - c.sent;
    if (static_cast<int64_t>(data.size()) > room) {
      // never send more than announced: the extra bytes would be taken for the next answer
      if (room > 0) sendAll(c, data.data(), static_cast<size_t>(room));
      c.sent = c.declared;
      return false;
    }
  }
  // With no declared length and no chunking, the body is delimited by closing the connection.
  c.sent += static_cast<int64_t>(data.size());
  return sendAll(c, data.data(), data.size());
}

// Forces the headers out with a non-final commit, which picks chunked or close-delimited framing
// unless the handler set Content-Length; output after commit is sent directly, so nothing else is
// pending.
bool flush(response& w) {
  httpConn& c = *w.conn;
  if (c.broken) return false;
  if (!c.committed) return commit(*c.req, w, false);
  return true;
}

bool sendFile(response& w, int fd, int64_t offset, int64_t length, const std::function<bool(int64_t)>& progress) {
  // Sends length bytes of fd from offset, committing first if needed; sendfile works on its own
  // offset copy, so the file position of fd is left unchanged.
  httpConn& c = *w.conn;
  if (!c.committed && !commit(*c.req, w, false)) return false;
  if (c.broken) return false;
  if (c.isHead || !c.bodyAllowed || length <= 0) return true;
  // Clamped to the declared room: with Content-Length 100 and 30 bytes sent, a request for 200
  // sends 70.
  if (c.declared >= 0) length = std::min(length, c.declared - c.sent);
  if (c.chunkedOut) {
    char head[32];
    // The whole range is one chunk, its size line sent before the data.
    int hn = snprintf(head, sizeof head, "%llx\r\n", static_cast<unsigned long long>(length));
    if (!sendAll(c, head, static_cast<size_t>(hn))) return false;
  }
  off_t off = offset;
  int64_t left = length;
  while (left > 0) {
    // At most 4 MiB per call; the kernel advances off.
    ssize_t k = ::sendfile(c.fd, fd, &off, static_cast<size_t>(std::min<int64_t>(left, 1 << 22)));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      // a file that shrank under us cannot give what the header promised
      c.broken = true;
      return false;
    }
    left -= k;
    c.sent += k;
    // progress gets each piece's byte count; returning false aborts and marks the connection
    // broken so it ends.
    if (progress && !progress(k)) {
      c.broken = true;
      return false;
    }
  }
  if (c.chunkedOut) return sendAll(c, "\r\n", 2);
  return true;
}

void httpError(response& w, int status, std::string_view message) {
  // Content-Length is removed so the message is framed afresh; the status applies only before the
  // headers are sent, and afterwards the message is just appended to the body already under way.
  w.headers.erase(http::field::content_length);
  w.headers.set(http::field::content_type, "text/plain; charset=utf-8");
  w.headers.set("X-Content-Type-Options", "nosniff");
  if (!headersSent(w)) w.status = status;
  std::string body(message);
  body += '\n';
  write(w, body);
}

// ---- the connection loop ----

namespace {

// Answers without a request object and without the serializer, always as HTTP/1.1 with Connection:
// close; the body has no length and ends with the connection, and every caller then returns false.
void plainRefusal(httpConn& c, int status, std::string_view reason) {
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::to_string(status) + " " + std::string(reason);
  sendAll(c, msg.data(), msg.size());
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The connections of one listener, so that stopping it can end them and wait for their threads.
struct liveConns {
  // Guards fds, the open sockets of this listener; cv is notified after each close.
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> fds;
};

// Ends a connection so that the peer reads our last answer before it sees the close.
void lingeringClose(httpConn& c, liveConns& live) {
  // Shutting down the write side marks the end of the answer; reading and discarding up to 4 MiB
  // for up to 2 s keeps unread input from making close send a reset that could destroy the answer
  // before the peer reads it.
  if (!c.broken) {
    shutdown(c.fd, SHUT_WR);
    auto until = clk::now() + std::chrono::seconds(2);
    char buf[16384];
    size_t total = 0;
    while (total < (4u << 20) && waitReadable(c.fd, until)) {
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  }
  // closed under the lock, so that a stop never shuts down a number the kernel handed out again
  std::lock_guard lk(live.mu);
  live.fds.erase(c.fd);
  close(c.fd);
  live.cv.notify_all();
}

// Reads and answers one request. False when the connection must end.
bool serveOne(httpConn& c, const handlerFn& handler, bool first, clk::time_point accepted) {
  // The first request's header deadline counts from accept; later ones wait up to the idle limit
  // for a first byte unless pipelined bytes are already staged, then get a fresh header deadline.
  clk::time_point deadline;
  if (first) {
    deadline = accepted + c.limits.header;
  } else {
    if (c.se == c.sb && !waitReadable(c.fd, clk::now() + c.limits.idle)) return false;
    deadline = clk::now() + c.limits.header;
  }

  // A fresh parser per request; the body limit is off because body size is left to the handler.
  c.parser = std::make_unique<http::request_parser<http::buffer_body>>();
  auto& p = *c.parser;
  p.header_limit(kHeaderLimit);
  p.body_limit(boost::none);
  // Non-eager parsing stops at the end of the header, so body bytes stay in the stage for
  // readBody.
  p.eager(false);

  while (!p.is_header_done()) {
    if (c.se > c.sb) {
      boost::system::error_code ec;
      size_t used = p.put(net::buffer(c.stage.get() + c.sb, c.se - c.sb), ec);
      c.sb += used;
      if (p.is_header_done()) break;
      if (ec == http::error::header_limit) {
        plainRefusal(c, 431, "Request Header Fields Too Large");
        return false;
      }
      if (ec && ec != http::error::need_more) {
        plainRefusal(c, 400, "Bad Request");
        return false;
      }
      if (used > 0) continue;
      // The parser took nothing although a header limit's worth of bytes is waiting, so no header
      // within the limit can follow.
      if (c.se - c.sb >= kHeaderLimit) {
        plainRefusal(c, 431, "Request Header Fields Too Large");
        return false;
      }
    }
    ssize_t n = fillStage(c, deadline);
    if (n <= 0) return false;  // closed, failed or too slow: Go-style silent close
  }
  p.eager(true);  // from here on, take as much body as the window holds per call

  auto& msg = p.get();
  request r;
  r.conn = &c;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = msg.version();
  r.remoteAddr = c.peer;
  // The fields move out of the parser's message; the parser keeps its state for chunked body
  // reads.
  r.headers = std::move(static_cast<http::fields&>(msg));

  // Only origin-form targets are accepted; absolute-form targets and * get 400.
  auto u = boost::urls::parse_origin_form(r.target);
  if (!u) {
    plainRefusal(c, 400, "Bad Request");
    return false;
  }
  r.path = u->path();
  r.rawQuery = std::string(u->encoded_query());
  // NUL is refused in the decoded path, query keys and values.
  bool bad = hasNul(r.path);
  if (!bad) {
    for (auto const& q : u->params()) {
      if (hasNul(q.key) || hasNul(q.value)) bad = true;
    }
  }
  if (bad) {
    plainRefusal(c, 400, "Bad Request");
    return false;
  }
  // HTTP/1.1 requests need exactly one Host field.
  if (r.version >= 11 && r.headers.count(http::field::host) != 1) {
    plainRefusal(c, 400, "Bad Request: missing required Host header");
    return false;
  }

  // A Transfer-Encoding that is not chunked cannot be framed, so it is refused.
  if (r.headers.count(http::field::transfer_encoding) && !p.chunked()) {
    plainRefusal(c, 501, "Not Implemented");
    return false;
  }

  c.version = r.version;
  c.isHead = r.method == "HEAD";
  // keep_alive comes from the version and the Connection field.
  c.keepAlive = p.keep_alive();
  c.chunkedIn = p.chunked();
  c.expectContinue = false;
  c.sentContinue = false;
  c.bodyFailed = false;
  if (c.chunkedIn) {
    r.contentLength = -1;
    c.remaining = 0;
    c.bodyDone = p.is_done();
  } else {
    auto len = p.content_length();
    // Without Content-Length or chunking the body is empty.
    r.contentLength = len ? static_cast<int64_t>(*len) : 0;
    c.remaining = r.contentLength;
    c.bodyDone = c.remaining == 0;
  }
  auto expect = r.headers.find(http::field::expect);
  if (expect != r.headers.end()) {
    // Only 100-continue on 1.1 is honoured, and it is waited for only when a body is pending; any
    // other expectation gets 417.
    if (r.version >= 11 && boost::beast::iequals(expect->value(), "100-continue")) {
      c.expectContinue = !c.bodyDone;
    } else {
      plainRefusal(c, 417, "Expectation Failed");
      return false;
    }
  }

  // Response state is reset for each request.
  c.committed = false;
  c.chunkedOut = false;
  c.bodyAllowed = true;
  c.declared = -1;
  c.sent = 0;
  c.collected.clear();

  response w;
  w.conn = &c;
  // req lets write, flush and sendFile reach commit, which needs the request to drain its body.
  c.req = &r;
  bool threw = false;
  try {
    handler(r, w);
  } catch (const std::exception& e) {
    logf("http: panic serving %s: %s", c.peer.c_str(), e.what());
    threw = true;
  } catch (...) {
    logf("http: panic serving %s", c.peer.c_str());
    threw = true;
  }
  // A throwing handler ends the connection with whatever was already sent.
  if (threw) return false;
  // A handler that returned without committing gets its collected output sent with an exact
  // length.
  if (!c.committed) commit(r, w, true);
  if (c.broken) return false;
  if (c.bodyAllowed && !c.isHead) {
    if (c.chunkedOut) {
      // The zero-size chunk ends a chunked body.
      sendAll(c, "0\r\n\r\n", 5);
    } else if (c.declared >= 0 && c.sent < c.declared) {
      return false;  // the peer waits for bytes that will never come
    }
  }
  // After a non-final commit the body may still be unread; it is drained here, or the connection
  // ends.
  if (!c.bodyDone && !drainBody(r, kDrainLimit)) return false;
  return c.keepAlive && !c.broken;
}

// Owns fd for the life of its thread; only the first request's header deadline counts from accept,
// and lingeringClose runs once the loop ends.
void serveConn(int fd, std::string peer, std::shared_ptr<const handlerFn> handler, serverLimits limits,
               std::shared_ptr<liveConns> live) {
  httpConn c;
  c.fd = fd;
  c.peer = std::move(peer);
  c.limits = limits;
  auto accepted = clk::now();
  bool first = true;
  while (serveOne(c, *handler, first, accepted)) first = false;
  lingeringClose(c, *live);
}

}  // namespace

// ---- listening ----

int listenTCP(const std::string& ip, int port, std::string* err) {
  // IPv4 only: ip must be a dotted address. SO_REUSEADDR lets a restart bind while old connections
  // linger in TIME_WAIT; on failure -1 is returned and err, when given, explains it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (err) *err = std::string("socket: ") + strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    close(fd);
    if (err) *err = "bad listen address " + ip;
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    if (err) *err = "listen tcp " + ip + ":" + std::to_string(port) + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Reports the port the socket is bound to, which for a listen on port 0 is the one the kernel
// chose; -1 on failure.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// Accepts one connection and sets TCP_NODELAY, so small writes leave at once, plus the buffer
// sizes; option failures are ignored, and a -1 return leaves accept4's errno for the caller.
int tcpKeepTuned(int listenFd) {
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  return fd;
}

std::string serveHTTP(int listenFd, handlerFn handler, serverLimits limits) {
  // The handler and the live set are shared with the detached threads so they outlive this
  // function.
  auto shared = std::make_shared<const handlerFn>(std::move(handler));
  auto live = std::make_shared<liveConns>();
  // When the listener goes, its connections go with it; handlers stuck elsewhere get 5 s.
  auto stopAll = [&live] {
    std::unique_lock lk(live->mu);
    for (int fd : live->fds) shutdown(fd, SHUT_RDWR);
    live->cv.wait_for(lk, std::chrono::seconds(5), [&] { return live->fds.empty(); });
  };
  int backoffMs = 0;
  for (;;) {
    int fd = tcpKeepTuned(listenFd);
    if (fd < 0) {
      int e = errno;
      // Transient accept errors are retried; the pause doubles from 5 ms up to 1000 ms, EINTR and
      // ECONNABORTED retry at once, and a success resets it.
      if (e == EINTR || e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
          e == EPROTO || e == EPERM) {
        // running out of descriptors passes; wait a little instead of spinning
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        if (e != EINTR && e != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        continue;
      }
      stopAll();
      return std::string("accept: ") + strerror(e);
    }
    backoffMs = 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // If getpeername fails, ss stays zeroed and the peer text is empty.
    getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    {
      std::lock_guard lk(live->mu);
      // Registered before the thread starts, so lingeringClose's erase always finds the fd and
      // stopAll can reach it.
      live->fds.insert(fd);
    }
    try {
      // The detached thread owns fd and closes it through lingeringClose.
      std::thread(serveConn, fd, peerText(ss), shared, limits, live).detach();
    } catch (const std::system_error&) {
      std::lock_guard lk(live->mu);  // no thread to be had: drop this one, keep accepting
      live->fds.erase(fd);
      close(fd);
    }
  }
}
