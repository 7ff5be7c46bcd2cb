// Where a redirect of the HTTP client leads, for a client that follows them itself.
#pragma once

#include <string>

namespace kivo {

// The URL that location (a Location header's value, absolute or relative) names when the answer
// came from from. False when it is no URL, or leads where the client never goes: to a scheme
// other than http and https, or from https to anything else.
bool redirectTarget(const std::string& from, const std::string& location, std::string* to);

}  // namespace kivo
