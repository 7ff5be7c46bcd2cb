// Send progress: a byte counter per download path, and the stop list.
#pragma once

#include "base/clock.h"
#include "http/exchange.h"

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Monotonic, so that a change of the wall clock cannot end or restart a transfer.

// The progress of one download path, kept by this module alone.
struct sendStat;

// Counts into st the body bytes the range server reports sent; a response keeps its record alive
// even after "/api/stop" dropped it from the table. The send goes on until the laptop stops name
// (the first element of the download path).
countHook sendCounter(std::shared_ptr<sendStat> st, std::string name);

// For every send of an item, whatever its shape (a file, a folder's member, a zip): answers true
// while the send may go on, and false for good once the laptop stopped name after the check was
// made. Cheap enough to ask for every piece sent: it looks at the stop list only after some stop.
std::function<bool()> sendGoesOn(std::string name);

// A row's live state: "", "sending" or "sent", with a percentage and a byte count.
struct sendProgress {
  std::string state;
  int pct = 0;
  int64_t done = 0;
  bool operator==(const sendProgress&) const = default;
};

// Starts a request on the path's counter: a fresh request, or one more than 8 s after the last
// activity, restarts it; any other continues it.
std::shared_ptr<sendStat> statFor(const std::string& path, int64_t size, bool fresh);
// Counts n written bytes; the first time the counter reaches the size, the transfer goes into the
// statistics (once, with the file's size).
void countSent(sendStat& st, int64_t n);
sendProgress sendState(const std::string& path);
// The download paths that moved a byte (or started) in the last 4 s, in name order.
std::vector<std::string> sendingNow();
// True when the path has a counter, whatever its state: its row can move without a new request.
bool hasSendRecord(const std::string& path);
// True when some path below the folder has a counter: the folder's row can move without a new request.
bool hasSendsUnder(const std::string& folder);
// True while the name has a stop-list entry that lies in the future.
bool isStoppedOnLaptop(std::string_view name);

// What the counters of the paths below a folder add up to.
struct folderSends {
  int64_t bytes = 0;    // each counter at most its file's size, from transfers of the last 30 minutes
  bool active = false;  // some transfer moved in the last 4 s
};
folderSends sendsUnder(const std::string& folder);

// Refuses downloads below name for the next 20 s: a phone that was sending it gives up.
void stopOnLaptop(const std::string& name);
// Drops the counters of the name and of every path below it: a stopped item's row, a folder's
// included, shows no send state until a new request.
void forgetSend(const std::string& name);

// No counters, no stops (a registered reset).
void resetSending();

}  // namespace kivo
