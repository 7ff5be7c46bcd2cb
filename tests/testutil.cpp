/*
 * Gives the tests their common tools: polling waits, a monotonic clock that moves only when told,
 * paths for a program running on Windows, file helpers, and fixtures that set up a fresh data
 * folder and an HTTP server built from the program's routes. call writes a raw HTTP/1.1 request
 * with rawRequest, and readReply parses the answer with Boost.Beast. Bytes read past one response
 * are kept per thread and per socket in tLeftover, so the next readReply on that socket starts
 * with them. Each fixture's SetUp calls its base first, and each TearDown calls its base last.
 */
#include "testutil.h"

#include "base/clock.h"
#include "base/globals.h"
#include "platform/files.h"
#include "platform/fspath.h"
#include "program/routes.h"
#include "base/resets.h"
#include "stores/hidden.h"
#include "stores/push.h"
#include "stores/shared.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// ok is tested before the deadline is checked, so it always runs at least once. The pauses go 1,
// 2, 4, 8, then 10 ms each.
bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& ok) {
  auto until = std::chrono::steady_clock::now() + limit;
  // most conditions hold a moment after they are first asked: look again soon, then less often
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

namespace stillClock {
namespace {
// Time stands still at gNs until advance adds to it. start sets it to one hour (3600000000000 ns)
// and hands now to setMonoClock.
std::atomic<int64_t> gNs{0};
monoClock::time_point now() { return monoClock::time_point(std::chrono::nanoseconds(gNs.load())); }
}  // namespace

void start() {
  gNs = std::chrono::nanoseconds(std::chrono::hours(1)).count();
  setMonoClock(now);
}

void advance(std::chrono::nanoseconds d) { gNs += d.count(); }
}  // namespace stillClock

bool programOnWindows() {
  // A non-empty KIVO_PROGRAM_DRIVE means the program runs on Windows.
  const char* drive = std::getenv("KIVO_PROGRAM_DRIVE");
  return drive && *drive;
}

std::string programPath(const std::string& linuxPath) {
  // Only absolute paths get the drive; for example, drive "Z:" and "/tmp/a" give "Z:\tmp\a".
  if (!programOnWindows() || linuxPath.empty() || linuxPath[0] != '/') return linuxPath;
  std::string p = std::getenv("KIVO_PROGRAM_DRIVE") + linuxPath;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

std::string scan(const std::string& path) {
  std::string out;
  // The path is single-quoted for the shell, and zbarimg's errors are discarded.
  FILE* p = popen(("zbarimg -q --raw '" + path + "' 2>/dev/null").c_str(), "r");
  if (!p) return "(zbarimg did not start)";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // A failure that still produced output returns that output. Trailing newlines are stripped.
  if (st != 0 && out.empty()) return "(zbarimg failed: is zbar-tools installed? make deps)";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // The error_code form means a missing tree or a failed removal does not throw.
  std::filesystem::remove_all(path, ec);
}

std::string slurp(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  out << data;
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // symlink_status makes a dangling link count as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(fsPath(path), ec));
}

int modeOf(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(fsPath(path), ec);
  // Gives -1 when status fails; otherwise only the permission bits, such as 0644.
  return ec ? -1 : static_cast<int>(st.permissions() & std::filesystem::perms::all);
}

void makeLink(const std::string& target, const std::string& at) {
  std::filesystem::create_symlink(fsPath(target), fsPath(at));
}

void dataDirTest::SetUp() {
  dir = makeTempDir();
  // The global data folder is pointed at the fresh folder before the process state is reset.
  gDataDir = dir;
  resetProcessState();
}

void dataDirTest::TearDown() {
  // open uploads and records hold files of the folder, which Windows removes only once closed
  resetProcessState();
  removeTree(dir);
}

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/core/string.hpp>

using namespace kivo;

namespace bhttp = boost::beast::http;

testServer::testServer(handlerFn h, serverLimits limits) {
  std::string err;
  fd = listenTCP("0.0.0.0", 0, &err);
  if (fd == kNoSocket) throw std::runtime_error(err);
  port = boundPort(fd);
  // The lambda captures this, so fd is set before the thread starts.
  th = std::thread([this, h = std::move(h), limits] { serveHTTP(fd, h, limits); });
}

testServer::~testServer() {
  // The socket is closed only after the serving thread has been joined.
  stopListening(fd);
  th.join();
  closeSocket(fd);
}

void routesServerTest::SetUp() {
  dataDirTest::SetUp();
  setDeviceKey(key);
  prepare();
  // When prepare fails or skips, no server is made; TearDown's reset of an empty pointer is
  // harmless.
  if (HasFatalFailure() || IsSkipped()) return;
  srv = std::make_unique<testServer>(wrap(buildRoutes()));
}

void routesServerTest::TearDown() {
  // The server stops before its data folder is removed.
  srv.reset();
  dataDirTest::TearDown();
}

reply routesServerTest::get(const std::string& target, bool phone, const headerList& h) {
  return call(srv->port, "GET", target, "", h, phone);
}

reply routesServerTest::post(const std::string& target, const std::string& body, bool phone, const headerList& h) {
  return call(srv->port, "POST", target, body, h, phone);
}

std::string reply::head(const std::string& name) const {
  for (auto const& [k, v] : headers)
    if (boost::beast::iequals(k, name)) return v;
  return "";
}

bool reply::has(const std::string& name) const {
  for (auto const& [k, v] : headers)
    if (boost::beast::iequals(k, name)) return true;
  return false;
}

namespace {
// Bytes read past the end of one response, kept for the next read on the same socket.
thread_local std::map<int, std::string> tLeftover;
}

// skip(head) tells the parser that no body follows a HEAD response. With no body limit, downloads
// of any size parse.
bool readReply(int fd, reply& out, bool head, int timeoutMs) {
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(boost::none);
  p.skip(head);
  // The leftover is moved out and its entry erased, so it is fed to the parser exactly once.
  std::string buf = std::move(tLeftover[fd]);
  tLeftover.erase(fd);
  for (;;) {
    if (!buf.empty()) {
      boost::system::error_code ec;
      size_t used = p.put(boost::asio::buffer(buf), ec);
      buf.erase(0, used);
      if (p.is_done()) break;
      if (ec && ec != bhttp::error::need_more) return false;
      // When some bytes were used and more remain, such as headers followed by body in one buffer,
      // they are fed again before reading. need_more with nothing used leads to a read.
      if (used > 0 && !buf.empty()) continue;
    }
    char tmp[65536];
    int64_t n = receiveWithin(fd, tmp, sizeof tmp, timeoutMs);
    if (n < 0) return false;
    if (n == 0) {
      boost::system::error_code ec;
      // End of stream finishes a body that runs until close; a response cut short before that
      // gives false.
      p.put_eof(ec);
      if (ec || !p.is_done()) return false;
      break;
    }
    buf.append(tmp, static_cast<size_t>(n));
  }
  if (!buf.empty()) tLeftover[fd] = buf;
  auto& m = p.get();
  out.status = static_cast<int>(m.result_int());
  out.headers.clear();
  // Headers are copied in order, and repeated names are kept.
  for (auto const& f : m) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = m.body();
  return true;
}

std::string rawRequest(const std::string& method, const std::string& target, const std::string& body,
                       const headerList& headers) {
  std::string s = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool hasLength = false;
  for (auto const& [k, v] : headers) {
    s += k + ": " + v + "\r\n";
    if (boost::beast::iequals(k, "content-length") || boost::beast::iequals(k, "transfer-encoding")) hasLength = true;
  }
  // A length is added only when no given header sets one, and for any body or any POST or PUT; an
  // empty POST gets "Content-Length: 0".
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT"))
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n" + body;
  return s;
}

reply call(int port, const std::string& method, const std::string& target, const std::string& body,
           const headerList& headers, bool phone, int timeoutMs) {
  reply r;
  int fd = connectTo(port, phone);
  // A failed connection returns a default-constructed reply.
  if (fd < 0) return r;
  if (sendRaw(fd, rawRequest(method, target, body, headers))) readReply(fd, r, method == "HEAD", timeoutMs);
  // The socket is about to close and its number may be reused, so any leftover bytes are dropped.
  tLeftover.erase(fd);
  closeConnection(fd);
  return r;
}

std::string gunzipText(const std::string& gz) {
  z_stream zs{};
  // 15 + 16 makes zlib accept only a gzip header and trailer.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "(no inflater)";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // The loop also ends on Z_BUF_ERROR once the input runs out before the end of the stream.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Whole means the stream ended with no input left; two concatenated members leave input and
  // fail.
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "(not a whole gzip member)";
}

keptEnv::keptEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    // nullopt marks a variable that was unset, so restore removes it rather than setting it empty.
    kept.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
}

keptEnv::~keptEnv() { restore(); }

std::string keptEnv::was(const std::string& name, const std::string& fallback) const {
  for (auto const& [k, v] : kept)
    if (k == name) return v ? *v : fallback;
  return fallback;
}

void keptEnv::restore() {
  // Restores every kept name; the destructor calls this too, so calling it earlier is also
  // allowed.
  for (auto const& [k, v] : kept) setEnv(k, v ? v->c_str() : nullptr);
}

void sharedTest::SetUp() {
  dataDirTest::SetUp();
  resetSharedTables();
  resetPush();
  resetHidden();
  out = makeTempDir();
}

void sharedTest::TearDown() {
  resetSharedTables();
  resetPush();
  resetHidden();
  removeTree(out);
  dataDirTest::TearDown();
}

std::string sharedTest::make(const std::string& rel) {
  // Makes each parent folder. For example, "a/b/c.txt" makes out/a and out/a/b, then writes
  // "content of a/b/c.txt". A trailing slash, as in "d/", makes the folder out/d and returns it
  // without the slash.
  std::string p = out + "/" + rel;
  for (size_t i = out.size() + 1; i < p.size(); ++i) {
    if (p[i] == '/') makeDirs(p.substr(0, i));
  }
  if (p.back() == '/') {
    p.pop_back();
    makeDirs(p);
  } else {
    spit(p, "content of " + rel);
  }
  return p;
}

std::map<std::string, std::string> sharedTest::table() { return sharedItems(); }
