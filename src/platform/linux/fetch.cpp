/*
 * Sends HTTP requests through libcurl, which is loaded at run time: a POST with a capped answer, a
 * GET with a capped body, and a streamed download handed chunk by chunk to a sink. Each request
 * starts from newClient, which sets the URL, the timeout, no signals, http and https only, and the
 * user agent. GET and download then add redirect following, and a write callback either keeps the
 * body up to a cap or passes each chunk on. When libcurl or a handle cannot be had, the reply is
 * returned as it was constructed, untouched.
 */
#include "platform/fetch.h"

#include "version.h"
#include "platform/linux/libload.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace kivo {

namespace {

// libcurl and the two dozen libraries it brings (TLS, Kerberos, LDAP, ...) are loaded on the first
// request, not at start: most runs make none for minutes, and a headless start pays for every
// library mapped and relocated before main.
struct curlLib {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL*);
  CURLcode (*setopt)(CURL*, CURLoption, ...);
  CURLcode (*getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*perform)(CURL*);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
};

// Global init runs only once all eight functions are bound, and it runs inside loadLibraryOnce's
// call_once, so it happens once, before any handle exists.
bool bindCurl(void* h, curlLib& lib) {
  bool ok = bindFunction(h, "curl_global_init", &lib.globalInit) && bindFunction(h, "curl_easy_init", &lib.easyInit) &&
            bindFunction(h, "curl_easy_cleanup", &lib.easyCleanup) &&
            bindFunction(h, "curl_easy_setopt", &lib.setopt) && bindFunction(h, "curl_easy_getinfo", &lib.getinfo) &&
            bindFunction(h, "curl_easy_perform", &lib.perform) &&
            bindFunction(h, "curl_slist_append", &lib.slistAppend) &&
            bindFunction(h, "curl_slist_free_all", &lib.slistFreeAll);
  if (ok) lib.globalInit(CURL_GLOBAL_DEFAULT);
  return ok;
}

// Null when libcurl cannot be loaded: then every request fails as a network failure would.
const curlLib* curl() { return loadLibraryOnce("libcurl.so.4", bindCurl); }

// Only ever called once curl() has loaded.
CURLcode setopt(CURL* c, CURLoption o, long v) { return curl()->setopt(c, o, v); }
// The variadic setopt needs each argument passed with its exact type, so each overload forwards
// long, string, pointer and callback values unchanged.
CURLcode setopt(CURL* c, CURLoption o, const char* v) { return curl()->setopt(c, o, v); }
CURLcode setopt(CURL* c, CURLoption o, void* v) { return curl()->setopt(c, o, v); }
CURLcode setopt(CURL* c, CURLoption o, curl_write_callback v) { return curl()->setopt(c, o, v); }

// unique_ptr never calls its deleter on null, so curl() is reached here only for handles made
// after the load.
struct curlFree {
  void operator()(CURL* c) const { curl()->easyCleanup(c); }
};
using curlHandle = std::unique_ptr<CURL, curlFree>;

// The options every request shares. Signals are left alone: the program's threads must not get
// the resolver's SIGALRM.
curlHandle newClient(const std::string& url, int64_t timeoutMs) {
  if (!curl()) return curlHandle();
  curlHandle c(curl()->easyInit());
  if (!c) return c;
  // libcurl copies string options, so url and the local agent string may go away once newClient
  // returns.
  setopt(c.get(), CURLOPT_URL, url.c_str());
  setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  std::string agent = std::string("Kivo/") + kVersion;
  setopt(c.get(), CURLOPT_USERAGENT, agent.c_str());
  return c;
}

void followRedirects(CURL* c, const std::string& url) {
  setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  setopt(c, CURLOPT_MAXREDIRS, 5L);
  bool tls = url.compare(0, 8, "https://") == 0;
  setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
}

// Stays 0 when no response code was received, for example when the connection failed.
int statusOf(CURL* c) {
  long status = 0;
  curl()->getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}


// The answer is collected into body until it reaches max bytes; full records that the cap stopped
// the transfer.
struct capped {
  std::string* body;
  size_t max;
  bool full = false;
};

// A worked case: max 10, body 8, chunk 5. Then room is 2, two bytes are kept, full is set and 0 is
// returned. The body never passes max, so room cannot underflow.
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

// Each chunk comes with the status code, so the sink can refuse, for example, an error page. Its
// false return yields 0, which aborts the transfer.
size_t handOver(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<streamed*>(ud);
  size_t len = size * n;
  return (*s->sink)(statusOf(s->curl), std::string_view(p, len)) ? len : 0;
}

}  // namespace

// A POST follows no redirects and uses no proxy, and its answer is capped at kPostAnswerMost.
fetchReply httpPost(const std::string& url, const std::string& contentType, std::string_view body,
                    int64_t timeoutMs) {
  fetchReply out;
  curlHandle c = newClient(url, timeoutMs);
  if (!c) return out;
  curl_slist* hdrs = curl()->slistAppend(nullptr, ("Content-Type: " + contentType).c_str());
  hdrs = curl()->slistAppend(hdrs, "Expect:");  // no 100-continue round trip
  setopt(c.get(), CURLOPT_POST, 1L);
  // libcurl reads the body from this memory during perform rather than from a copy. The size is
  // given explicitly, so the data need not end in a null byte.
  setopt(c.get(), CURLOPT_POSTFIELDS, body.data());
  setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  setopt(c.get(), CURLOPT_HTTPHEADER, hdrs);
  setopt(c.get(), CURLOPT_NOPROXY, "*");
  capped into{&out.body, kPostAnswerMost};
  setopt(c.get(), CURLOPT_WRITEFUNCTION, keepUpTo);
  setopt(c.get(), CURLOPT_WRITEDATA, &into);
  CURLcode rc = curl()->perform(c.get());
  // A body cut off at the cap still counts as complete; any other curl error leaves complete
  // false.
  out.complete = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && into.full);
  out.status = statusOf(c.get());
  curl()->slistFreeAll(hdrs);
  return out;
}

fetchReply httpGet(const std::string& url, int64_t timeoutMs, size_t maxBytes) {
  fetchReply out;
  curlHandle c = newClient(url, timeoutMs);
  if (!c) return out;
  followRedirects(c.get(), url);
  capped into{&out.body, maxBytes};
  setopt(c.get(), CURLOPT_WRITEFUNCTION, keepUpTo);
  setopt(c.get(), CURLOPT_WRITEDATA, &into);
  CURLcode rc = curl()->perform(c.get());
  out.complete = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && into.full);
  out.status = statusOf(c.get());
  return out;
}

// Only CURLE_OK counts as complete, so a sink refusal, a timeout or a network error all leave
// complete false.
fetchReply httpDownload(const std::string& url, int64_t timeoutMs, const fetchSink& sink) {
  fetchReply out;
  curlHandle c = newClient(url, timeoutMs);
  if (!c) return out;
  followRedirects(c.get(), url);
  streamed s{c.get(), &sink};
  setopt(c.get(), CURLOPT_WRITEFUNCTION, handOver);
  setopt(c.get(), CURLOPT_WRITEDATA, &s);
  out.complete = curl()->perform(c.get()) == CURLE_OK;
  out.status = statusOf(c.get());
  return out;
}

}  // namespace kivo
