#include "http/connection.h"

#include "http/idleset.h"

#include <algorithm>
#include <cstring>

namespace kivo {

void incoming::reset() {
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

void outgoing::reset() {
  committed = false;
  chunked = false;
  bodyAllowed = true;
  declared = -1;
  sent = 0;
  collected.clear();
  whole = {};
}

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

}  // namespace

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
  size_t first = dropSent(rest, count, k > 0 ? static_cast<size_t>(k) : 0);
  if (first == count) return true;
  idleMayBlock();
  if (!sendAll(c.sock, rest + first, count - first)) c.broken = true;
  return !c.broken;
}

void plainRefusal(httpConn& c, int status, std::string_view reason) {
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::to_string(status) + " " + std::string(reason);
  sendOn(c, {msg});
}

}  // namespace kivo
