// Start-up, the route table and its guards, and the helpers every handler uses.
#pragma once

#include "http.h"
#include "store.h"

#include <string>
#include <string_view>
#include <vector>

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
// Unpadded URL-safe base64.
std::string base64url(std::string_view bytes);
// The device key from ".kivo_key", made and stored when missing or too short.
std::string loadToken();
// Reads a value file: the trimmed content when it is at least 8 bytes long, else a fresh value
// from make, written with mode 0600 (a failed write is ignored).
std::string loadValueFile(const std::string& name, std::string (*make)());

enum class guard { none, key, laptop };

// Builds the route table; the returned handler is the server's whole answer to every request.
handlerFn buildRoutes();

// The program: start-up, serving and the window. Returns the exit status.
int kivoMain(int argc, char** argv);
