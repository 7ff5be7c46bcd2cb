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
  paceStart = windowStart = {};
  paceBytes = windowBytes = 0;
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

namespace {
// What socket buffers may take at once, sent before the peer read a byte of it.
constexpr int64_t kBuffered = 8 << 20;
}  // namespace

int64_t filePiece(httpConn& c, int64_t left, int64_t most) {
  outgoing& out = c.out;
  auto now = std::chrono::steady_clock::now();
  if (out.paceStart == std::chrono::steady_clock::time_point()) out.paceStart = out.windowStart = now;
  if (c.laptop || c.minRate <= 0) return std::min(left, most);
  // A piece of this size ends within half the window at the minimum rate. A phone that has
  // shown more gets a quarter of a second's worth, counted past what the buffers took. (The
  // Windows twin sends at most 256 KiB a call whatever it is asked, so it returns as often.)
  int64_t small = std::clamp<int64_t>(c.minRate * c.rateWindow.count() / 2000, 16 << 10, most);
  double secs = std::chrono::duration<double>(now - out.paceStart).count();
  int64_t shown = out.paceBytes - kBuffered;
  int64_t piece = secs > 0 && shown > 0 ? static_cast<int64_t>(static_cast<double>(shown) / secs / 4) : 0;
  return std::min(left, std::clamp(piece, small, most));
}

bool keepsPace(httpConn& c, int64_t moved) {
  outgoing& out = c.out;
  out.paceBytes += moved;
  out.windowBytes += moved;
  if (c.laptop || c.minRate <= 0) return true;
  auto now = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - out.windowStart);
  if (elapsed < c.rateWindow) return true;
  // over the time it took: a piece that returns late says the window was longer
  bool slow = out.windowBytes < c.minRate * elapsed.count() / 1000;
  out.windowStart = now;
  out.windowBytes = 0;
  return !slow || !othersWaiting(c);
}

void plainRefusal(httpConn& c, int status, std::string_view reason) {
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::to_string(status) + " " + std::string(reason);
  sendOn(c, {msg});
}

}  // namespace kivo
