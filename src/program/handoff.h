// A start that finds its port taken hands its paths to the Kivo that holds it, and proves that it
// reached one; anything else on the port is a stranger, named when the system can tell.
#pragma once

#include "platform/fetch.h"

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// True when the answer to "/ping" came from the running instance itself: its beacon names the
// device identity that this start loaded from the same data folder. Any other answer (another
// program's 200, 404 or 501, or a Kivo of another folder) proves nothing. The key and the paths
// go only to an instance that proved itself.
bool reachedKivo(const fetchReply& ping, std::string_view id);

// The warning's text: the port, and the holder of the port when it is known. A bind refused for
// access (denied) means a range the system reserved only when nothing answered on the port:
// Windows refuses a port that another program holds for its exclusive use the same way.
std::string cantStartText(int port, std::string_view holder, bool denied = false, bool answered = true);

// What the terminal says after a hand-off: the answer of "/api/share" lists the names it shared.
std::string handedOverText(size_t pathsGiven, const fetchReply& share);

// Hands the paths to the instance on the port; true when it was reached. *said is the line for the
// terminal; *answered, whether anything at all answered on the port.
bool handOff(std::vector<std::string> paths, std::string* said, bool* answered = nullptr);

}  // namespace kivo
