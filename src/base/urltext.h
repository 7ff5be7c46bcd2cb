// Text made safe for a URL: the one percent-encoder of the release feed's addresses and of the
// file address handed to the browser.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// text percent-encoded outside the characters a URL path carries as they are (letters, digits,
// "-._~") and those of alsoPlain ("/" for a path of several segments).
std::string percentEncode(std::string_view text, std::string_view alsoPlain = "");

}  // namespace kivo
