// HTTP-dates (RFC 9110): read in any of their three forms, written in the preferred one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// An HTTP-date in the preferred form or either obsolete one, as Unix seconds.
std::optional<int64_t> parseHTTPDate(std::string_view s);
// "Sun, 06 Nov 1994 08:49:37 GMT", spelled out by hand: the desktop's locale must not translate
// the names.
std::string formatHTTPDate(int64_t unixSeconds);
// The clock now, as every answer's Date header carries it: formatted again at most once a second
// per thread.
const std::string& httpDateNow();

}  // namespace kivo
