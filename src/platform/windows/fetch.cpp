#include "platform/fetch.h"

#include "version.h"
#include "platform/redirect.h"
#include "platform/wintext.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kivo {

namespace {

struct internetClose {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using internet = std::unique_ptr<void, internetClose>;

// One request: its session, connection and request handles, closed in the reverse order.
struct exchange {
  internet session, connection, request;
  void close() {
    request.reset();
    connection.reset();
    session.reset();
  }
};

using clk = std::chrono::steady_clock;

constexpr int kMostRedirects = 5;

int msLeft(clk::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clk::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
}

// Opens the request, or leaves ex.request empty. Only http and https URLs go out; a POST goes to
// the instance on this machine, so it uses no proxy. Redirects are followed by the caller, never
// by WinHTTP, whose own following (under Wine) takes a file: URL for a path on the same server.
void open(exchange& ex, const std::string& url, const wchar_t* method, bool viaProxy, clk::time_point until) {
  std::wstring u = wide(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(u.c_str(), static_cast<DWORD>(u.size()), 0, &uc)) return;
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) return;
  std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
  path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  std::wstring agent = wide(std::string("Kivo/") + kVersion);
  // The automatic kind follows the user's own proxy settings (the script, detection, or the proxy
  // set in Windows' settings) as a browser does; the default kind reads only the machine-wide
  // WinHTTP setting, which almost nobody sets, so a user behind a proxy never saw an update.
  // Systems before Windows 8.1 refuse it: they get the default kind.
  DWORD access = viaProxy ? WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
  ex.session.reset(WinHttpOpen(agent.c_str(), access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!ex.session && viaProxy)
    ex.session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (!ex.session) return;
  int t = msLeft(until);
  WinHttpSetTimeouts(ex.session.get(), t, t, t, t);
  ex.connection.reset(WinHttpConnect(ex.session.get(), host.c_str(), uc.nPort, 0));
  if (!ex.connection) return;
  DWORD flags = uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  ex.request.reset(WinHttpOpenRequest(ex.connection.get(), method, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!ex.request) return;
  // the wait for the answer's head has a limit of its own (90 s unless set), apart from the
  // receive timeout: a silent peer would otherwise hold a start for that long
  DWORD head = static_cast<DWORD>(t);
  WinHttpSetOption(ex.request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
  DWORD off = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(ex.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
}

int statusOf(HINTERNET req) {
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return 0;
  return static_cast<int>(status);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string locationOf(HINTERNET req) {
  DWORD size = 0;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return "";
  std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, v.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return "";
  v.resize(size / sizeof(wchar_t));
  return narrow(v);
}

// Sends the request and reads the answer's head; false when no answer came.
bool start(exchange& ex, const std::wstring& headers, std::string_view body) {
  if (!ex.request) return false;
  if (!WinHttpSendRequest(ex.request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0))
    return false;
  return WinHttpReceiveResponse(ex.request.get(), nullptr);
}

// A GET that follows up to kMostRedirects redirects itself; the final answer's head is read. False
// when none came, or a redirect leads where the client never goes.
bool startGet(exchange& ex, std::string url, clk::time_point until, int* status) {
  for (int hops = 0;; ++hops) {
    ex.close();
    open(ex, url, L"GET", true, until);
    if (!start(ex, L"", {})) return false;
    *status = statusOf(ex.request.get());
    if (!isRedirect(*status)) return true;
    std::string next;
    if (hops == kMostRedirects || !redirectTarget(url, locationOf(ex.request.get()), &next)) return false;
    url = next;
  }
}

// Reads the body piece by piece into take, which returns false to stop. True when the body
// ended normally.
template <typename Take>
bool readBody(HINTERNET req, clk::time_point until, Take take) {
  char buf[64 * 1024];
  for (;;) {
    if (clk::now() >= until) return false;
    DWORD got = 0;
    if (!WinHttpReadData(req, buf, sizeof buf, &got)) return false;
    if (got == 0) return true;
    if (!take(std::string_view(buf, got))) return false;
    int t = msLeft(until);
    WinHttpSetTimeouts(req, t, t, t, t);
  }
}

// An exchange run on a thread of its own, waited for until its deadline. WinHTTP's time limits
// apply step by step, and Wine's let a peer that accepts and never answers hold a call for ever
// (closing the handle does not end it): the caller is answered at the deadline, and the thread
// ends whenever the call lets it go, handing nothing more to the caller.
struct job {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, abandoned = false;
  fetchReply out;
};

template <typename Run>
fetchReply runUntil(clk::time_point until, Run run) {
  auto j = std::make_shared<job>();
  try {
    std::thread([j, run = std::move(run)]() mutable {
      fetchReply r = run(*j);
      std::lock_guard lk(j->mu);
      j->out = std::move(r);
      j->done = true;
      j->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::unique_lock lk(j->mu);
  // a little past the deadline: the exchange's own limits answer first where they work
  if (!j->cv.wait_until(lk, until + std::chrono::milliseconds(200), [&] { return j->done; })) {
    j->abandoned = true;
    return {};
  }
  return std::move(j->out);
}

}  // namespace

fetchReply httpPost(const std::string& url, const std::string& contentType, std::string_view body,
                    int64_t timeoutMs) {
  auto until = clk::now() + std::chrono::milliseconds(timeoutMs);
  return runUntil(until, [url, contentType, body = std::string(body), until](job&) {
    fetchReply out;
    exchange ex;
    open(ex, url, L"POST", false, until);
    if (!start(ex, wide("Content-Type: " + contentType), body)) return out;
    out.status = statusOf(ex.request.get());
    out.complete = readBody(ex.request.get(), until, [&](std::string_view piece) {
      size_t room = kPostAnswerMost - out.body.size();
      out.body.append(piece.substr(0, std::min(room, piece.size())));
      return true;
    });
    return out;
  });
}

fetchReply httpGet(const std::string& url, int64_t timeoutMs, size_t maxBytes) {
  auto until = clk::now() + std::chrono::milliseconds(timeoutMs);
  return runUntil(until, [url, maxBytes, until](job&) {
    fetchReply out;
    exchange ex;
    if (!startGet(ex, url, until, &out.status)) return out;
    bool full = false;
    bool ended = readBody(ex.request.get(), until, [&](std::string_view piece) {
      size_t room = maxBytes - out.body.size();
      out.body.append(piece.substr(0, room));
      if (piece.size() > room) full = true;
      return !full;
    });
    // a body cut at its cap counts as complete
    out.complete = ended || full;
    return out;
  });
}

fetchReply httpDownload(const std::string& url, int64_t timeoutMs, const fetchSink& sink) {
  auto until = clk::now() + std::chrono::milliseconds(timeoutMs);
  return runUntil(until, [url, &sink, until](job& j) {
    fetchReply out;
    exchange ex;
    if (!startGet(ex, url, until, &out.status)) return out;
    out.complete = readBody(ex.request.get(), until, [&](std::string_view piece) {
      // the caller's sink lives only while the caller waits
      std::lock_guard lk(j.mu);
      return !j.abandoned && sink(out.status, piece);
    });
    return out;
  });
}

}  // namespace kivo
