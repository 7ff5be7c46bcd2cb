/*
 * An HTTP client on libcurl with three calls: a POST whose answer body is discarded, a GET that
 * keeps the body up to a byte cap, and a GET that streams each piece to a sink. Each call builds a
 * fresh easy handle with the shared options and performs it synchronously. It reports whether the
 * transfer finished, plus the last status code. curlHandle frees the handle when the call returns.
 */
#include "fetch.h"

#include "core.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

struct curlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using curlHandle = std::unique_ptr<CURL, curlFree>;

// The options every request shares. Signals are left alone: the program's threads must not get
// the resolver's SIGALRM.
curlHandle newClient(const std::string& url, int64_t timeoutMs) {
  static std::once_flag once;
  // Global init runs once across all threads before any easy handle is made; its result is not
  // checked.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curlHandle c(curl_easy_init());
  if (!c) return c;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  std::string agent = std::string("Kivo/") + kVersion;
  // libcurl copies string options, so agent may go away when this returns.
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, agent.c_str());
  return c;
}

void followRedirects(CURL* c, const std::string& url) {
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  bool tls = url.compare(0, 8, "https://") == 0;
  // A transfer that starts on https may only be redirected to https, while a plain http start may
  // go to either.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
}

int statusOf(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct capped {
  std::string* body;
  size_t max;
  bool full = false;
};

// The room calculation relies on body never exceeding max. Example: max 10, 8 bytes kept, a 5-byte
// piece arrives, so 2 bytes are appended, full is set, and the short return makes libcurl stop
// with CURLE_WRITE_ERROR.
size_t keepUpTo(char* p, size_t size, size_t n, void* ud) {
  auto* c = static_cast<capped*>(ud);
  size_t len = size * n;
  size_t room = c->max - c->body->size();
  c->body->append(p, std::min(len, room));
  if (len > room) {
    c->full = true;
    return 0;  // ends the transfer
  }
  return len;
}

struct streamed {
  CURL* curl;
  const fetchSink* sink;
};

size_t handOver(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<streamed*>(ud);
  size_t len = size * n;
  // The sink gets the current response code with every piece. A false from the sink returns 0,
  // which aborts the transfer, so complete stays false.
  return (*s->sink)(statusOf(s->curl), std::string_view(p, len)) ? len : 0;
}

}  // namespace

fetchReply httpPost(const std::string& url, const std::string& contentType, std::string_view body,
                    int64_t timeoutMs) {
  fetchReply out;
  curlHandle c = newClient(url, timeoutMs);
  if (!c) return out;
  curl_slist* hdrs = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
  // The body is not copied by libcurl; it stays alive because perform runs inside this call.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, hdrs);
  // Every host is reached without a proxy.
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discard);
  out.complete = curl_easy_perform(c.get()) == CURLE_OK;
  // The status is read even after a failed transfer, and it is 0 when no answer arrived.
  out.status = statusOf(c.get());
  curl_slist_free_all(hdrs);
  return out;
}

fetchReply httpGet(const std::string& url, int64_t timeoutMs, size_t maxBytes) {
  fetchReply out;
  curlHandle c = newClient(url, timeoutMs);
  if (!c) return out;
  followRedirects(c.get(), url);
  capped into{&out.body, maxBytes};
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, keepUpTo);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &into);
  CURLcode rc = curl_easy_perform(c.get());
  // A body cut at the cap counts as complete and then holds exactly maxBytes.
  out.complete = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && into.full);
  out.status = statusOf(c.get());
  return out;
}

fetchReply httpDownload(const std::string& url, int64_t timeoutMs, const fetchSink& sink) {
  fetchReply out;
  curlHandle c = newClient(url, timeoutMs);
  if (!c) return out;
  followRedirects(c.get(), url);
  streamed s{c.get(), &sink};
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, handOver);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &s);
  out.complete = curl_easy_perform(c.get()) == CURLE_OK;
  out.status = statusOf(c.get());
  return out;
}
