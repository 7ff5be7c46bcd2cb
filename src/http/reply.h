// The small helpers every handler uses: the access test, who is asking, the JSON reply and random
// text. Below the handlers: includes nothing of them.
#pragma once

#include "http/exchange.h"
#include "base/jsonfile.h"

#include <string>
#include <string_view>

namespace kivo {

// The access-key guard's test: the "k" query value, else the "kivo" cookie, against the device
// key in constant time.
bool authed(const request& r);
// True only when the connection's peer is a loopback address.
bool isHost(const request& r);
bool isLoopbackPeer(std::string_view remoteAddr);

// Answers 200 with the value as JSON and a line feed.
void writeJSON(response& w, const json& v);
void writeJSON(response& w, const ojson& v);

// n random bytes as 2n lowercase hexadecimal digits.
std::string randHex(int n);

}  // namespace kivo
