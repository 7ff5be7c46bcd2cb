#include "fetch.h"

#include "core.h"
#include "wintext.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

struct internetClose {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using internet = std::unique_ptr<void, internetClose>;

// One request: its session, connection and request handles, closed in the reverse order.
struct exchange {
  internet session, connection, request;
};

using clk = std::chrono::steady_clock;

int msLeft(clk::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clk::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
}

// Opens the request, or leaves ex.request empty. Only http and https URLs go out; a POST goes to
// the instance on this machine, so it uses no proxy and follows no redirect.
void open(exchange& ex, const std::string& url, const wchar_t* method, bool follow, int64_t timeoutMs) {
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
  DWORD access = follow ? WINHTTP_ACCESS_TYPE_DEFAULT_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
  ex.session.reset(WinHttpOpen(agent.c_str(), access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!ex.session) return;
  int t = static_cast<int>(std::clamp<int64_t>(timeoutMs, 1, 0x7fffffff));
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
  if (follow) {
    // at most 5, and never from https to plain http (WinHTTP's default policy)
    DWORD most = 5;
    WinHttpSetOption(ex.request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most, sizeof most);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(ex.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  } else {
    DWORD off = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(ex.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  }
}

int statusOf(HINTERNET req) {
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return 0;
  return static_cast<int>(status);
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

}  // namespace

fetchReply httpPost(const std::string& url, const std::string& contentType, std::string_view body,
                    int64_t timeoutMs) {
  fetchReply out;
  auto until = clk::now() + std::chrono::milliseconds(timeoutMs);
  exchange ex;
  open(ex, url, L"POST", false, timeoutMs);
  if (!start(ex, wide("Content-Type: " + contentType), body)) return out;
  out.status = statusOf(ex.request.get());
  out.complete = readBody(ex.request.get(), until, [](std::string_view) { return true; });
  return out;
}

fetchReply httpGet(const std::string& url, int64_t timeoutMs, size_t maxBytes) {
  fetchReply out;
  auto until = clk::now() + std::chrono::milliseconds(timeoutMs);
  exchange ex;
  open(ex, url, L"GET", true, timeoutMs);
  if (!start(ex, L"", {})) return out;
  out.status = statusOf(ex.request.get());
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
}

fetchReply httpDownload(const std::string& url, int64_t timeoutMs, const fetchSink& sink) {
  fetchReply out;
  auto until = clk::now() + std::chrono::milliseconds(timeoutMs);
  exchange ex;
  open(ex, url, L"GET", true, timeoutMs);
  if (!start(ex, L"", {})) return out;
  out.status = statusOf(ex.request.get());
  out.complete = readBody(ex.request.get(), until, [&](std::string_view piece) { return sink(out.status, piece); });
  return out;
}
