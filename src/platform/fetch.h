// The HTTP client: the hand-off to the instance that holds the port, the release feed and the
// update's download. One twin per platform.
//
// Only http and https URLs are fetched. A GET or a download follows at most 5 redirects, and
// never from https to anything else; a POST follows none and never goes through a proxy, since
// its one use is the instance on this machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kivo {

struct fetchReply {
  int status = 0;         // the last answer's HTTP status; 0 when none came
  bool complete = false;  // the exchange ended normally (a body cut at its cap counts as complete)
  std::string body;       // at most kPostAnswerMost bytes of a POST's answer
};

// What a POST keeps of its answer: enough for the small JSON answers of the running instance.
inline constexpr size_t kPostAnswerMost = 64 * 1024;

// One POST; its answer's body is kept up to kPostAnswerMost bytes, the rest read and dropped.
fetchReply httpPost(const std::string& url, const std::string& contentType, std::string_view body,
                    int64_t timeoutMs);

// One GET keeping at most maxBytes of the body; the rest is never read.
fetchReply httpGet(const std::string& url, int64_t timeoutMs, size_t maxBytes);

// One GET whose body is handed over piece by piece, with the status of the answer it belongs to.
// The callback returns false to stop the transfer, which then is not complete.
using fetchSink = std::function<bool(int status, std::string_view piece)>;
fetchReply httpDownload(const std::string& url, int64_t timeoutMs, const fetchSink& sink);

}  // namespace kivo
