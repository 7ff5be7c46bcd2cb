// The phone record: which phone spoke last and when, for the laptop's status; and every phone seen
// lately, by name, with what it last did, and which phone sent each received file.
#pragma once

#include "stores/present.h"

#include "base/clock.h"
#include "http/exchange.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo {

// Monotonic, so that a change of the wall clock cannot make a silent phone look present.

struct phoneState {
  std::string name;                  // empty before any phone was seen
  bool seen = false;                 // false stands for the zero last-seen time
  monoClock::time_point lastSeen{};
};

// Records a request that passed the access-key guard from another machine.
void notePhone(const request& r);
// A copy of the phone record, read under the phone lock.
phoneState readPhone();
// True when the phone was seen less than 8 s before now.
bool isPhoneActive(const phoneState& p, monoClock::time_point now);

// A phone's name: what the app calls itself in "X-Kivo-Device", else what the phone's user named
// it (the cookie "kivo_name" the page sets), else one made from its browser.
std::string phoneNameOf(const request& r);

// One phone seen lately. A phone is told apart by its address and its browser.
struct seenPhone {
  std::string name;
  long long seen = 0;        // Unix seconds of its last request
  bool active = false;       // seen less than 8 s ago
  std::string did;           // what it last did ("Sent note.txt"), or empty
  long long didAt = 0;       // Unix seconds of that
};
// The phones seen in the last 15 minutes, the most recent first.
std::vector<seenPhone> phonesSeen();
// Records what the phone behind r did, in words for the laptop's user.
void notePhoneDid(const request& r, const std::string& what);

// Marks the rows (top-level names) that the phone behind r is fetching, until the returned mark
// is dropped (the answer ended): a phone that reloads its page asks which transfers are its own.
std::shared_ptr<void> noteFetch(const request& r, std::vector<std::string> rows);
// The rows the phone behind r is fetching now, or stopped fetching in the last few seconds (a
// browser resuming a cut download comes back within them).
std::vector<std::string> fetchesOf(const request& r);

// Which phone sent a received file or folder (its top-level name); empty when not known.
std::string senderOf(const std::string& top);
// Records that the phone behind r sent top; kept in ".senders.json".
void noteSender(const request& r, const std::string& top);
// Reads ".senders.json" at start, dropping the names whose entries are gone.
void loadSenders();
// The receive folder's entries are now exactly present: the senders of other names go.
void keepSendersAmong(const presentNames& present);

// Forgets every phone (a registered reset).
void resetPhoneRecord();

}  // namespace kivo
