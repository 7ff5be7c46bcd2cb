// What a handler holds: the request it answers, with its query, headers, cookies and body, and
// the response it writes. A thread of the server's pool runs the handler from the first byte of
// the request to the end of the answer, so handlers read and write with plain blocking calls.
#pragma once

#include "platform/osfile.h"

#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

struct httpConn;

struct request {
  std::string method;      // as sent, case kept
  std::string target;      // the request target as sent
  std::string path;        // the percent-decoded path
  std::string rawQuery;    // the query as sent, without "?"
  std::vector<std::pair<std::string, std::string>> params;  // the query decoded, in its order
  boost::beast::http::fields headers;
  std::string remoteAddr;  // "ip:port" (or "[ip]:port") as the connection reports it
  int64_t contentLength = 0;  // the stated Content-Length; -1 for a chunked body
  unsigned version = 11;      // 10 or 11
  int localPort = -1;         // the port the connection came in on
  httpConn* conn = nullptr;
};

struct response {
  int status = 200;
  boost::beast::http::fields headers;
  httpConn* conn = nullptr;
};

using handlerFn = std::function<void(request&, response&)>;

// The first value of a query parameter, decoded ("+" is a space); empty when absent.
std::string query(const request& r, std::string_view key);
bool hasQuery(const request& r, std::string_view key);
// The first value of a request header; empty when absent.
std::string header(const request& r, std::string_view name);
// The value of the first valid cookie with that name; empty when none.
std::string cookie(const request& r, std::string_view name);

// Reads up to n bytes of the request body at the handler's pace, answering
// "Expect: 100-continue" on the first call. Returns the count, 0 at the end of the body,
// -1 when the body ended early or the connection failed.
int64_t readBody(request& r, char* buf, size_t n);
// Reads the body up to max bytes; the rest stays unread. A body that ends before it is whole (the
// peer closed before its Content-Length, a malformed chunk) throws bodyCut: the handler goes no
// further, so nothing acts on part of a body, and the peer is answered 400.
std::string readBodyUpTo(request& r, size_t max);
struct bodyCut : std::runtime_error {
  bodyCut() : std::runtime_error("the body ended before it was whole") {}
};

// Sets (replaces) a response header. Headers go out with the first byte of the body, or when the
// handler returns.
void setHeader(response& w, std::string_view name, std::string_view value);
// Writes body bytes. Small answers are collected and sent with a Content-Length; larger ones go out
// with the stated Content-Length, chunked, or (HTTP/1.0) until the connection closes.
// Returns false once the connection has failed.
bool writeBody(response& w, std::string_view data);
// Writes a body known whole before anything of it was written: it goes out with its
// Content-Length and, when the socket takes it, in one send with the headers. The bytes are not
// copied, so they must stay as they are until it returns.
bool writeWhole(response& w, std::string_view body);
// Sends what has been written so far.
bool flushBody(response& w);
// Told of every body byte that went out, piece by piece: the one shape in which a send is counted.
// It answers whether the send goes on: false cuts the answer and closes the connection (the
// laptop stopped the item).
using countHook = std::function<bool(int64_t)>;
// Sends length bytes of an open file from offset, straight from the file to the socket. counted,
// when given, is told of every piece sent. Returns false when the send failed or was cut.
bool sendFile(response& w, osFile file, int64_t offset, int64_t length, const countHook& counted = {});
// True once the status line and headers have been sent.
bool headersSent(const response& w);

// The plain-text error reply.
void httpError(response& w, int status, std::string_view message);

// A body or an answer that moves no byte for this long is cut: a phone on weak Wi-Fi still moves
// some, a client that sends nothing must not hold a thread for ever.
inline constexpr std::chrono::seconds kStallLimit{60};

}  // namespace kivo
