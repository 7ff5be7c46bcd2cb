// Shared test fixtures: a fresh data folder per test, an in-process server (alone or with the
// program's route table), a raw HTTP client, and waiting for a condition.
#pragma once

#include "base/resets.h"  // resetProcessState: dataDirTest runs it before and after each test

using namespace kivo;

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <map>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

// Asks ok every few milliseconds until it holds (true) or limit has passed (false).
bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& ok);

// The longest a system takes to hand over a folder change after the call that made it (some report
// a moment late, and a write in pieces): a watch that stays quiet this long heard nothing.
inline constexpr std::chrono::milliseconds kWatchDelivery{200};

// ---- a monotonic clock that moves only when the test moves it ----
namespace stillClock {
// Installs it as the program's monotonic clock, an hour past its zero; resetProcessState, which
// every data-folder fixture runs after its test, puts the real one back.
void start();
void advance(std::chrono::nanoseconds d);
}  // namespace stillClock

// A fresh temporary data folder, set as the program's data folder for the test's lifetime. The
// process-wide state is reset before the test and again after it, before the folder goes: stores
// let go of their files and injected clocks go back, so a fixture resets nothing by hand.
class dataDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir;
  std::string file(const std::string& name) const { return dir + "/" + name; }
};

// An empty data folder, empty shared, push and hidden tables, and files to share in a folder of
// their own (out).
class sharedTest : public dataDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Creates a file (or, with a trailing "/", a folder) under out and returns its path.
  std::string make(const std::string& rel);
  std::map<std::string, std::string> table();
  std::string out;
};

// The program under test: KIVO_BINARY from the environment when it is set (the Windows suite
// names a wrapper there that starts kivo.exe under Wine), else the one built with the tests.
#ifdef KIVO_BINARY
inline const char* programUnderTest() {
  const char* named = std::getenv("KIVO_BINARY");
  return named && *named ? named : KIVO_BINARY;
}
#endif
// The program under test is a Windows program (under Wine), which sees the Linux file system as the
// drive named by KIVO_PROGRAM_DRIVE (Wine's Z:).
bool programOnWindows();
// A Linux path as the program under test is given it: on Windows, on that drive with backslashes.
std::string programPath(const std::string& linuxPath);
// What zbarimg reads from an image file: the decoded texts, one a line.
std::string scan(const std::string& path);

void removeTree(const std::string& path);
std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);
// The permission bits of the file at path (0644), -1 when it cannot be read.
int modeOf(const std::string& path);
// A symbolic link at at that leads to target (absolute, or relative to at's folder); throws where
// none can be made.
void makeLink(const std::string& target, const std::string& at);

#include "http/server.h"
#include "testsys.h"

#include <thread>
#include <utility>
#include <vector>


// The address a test "phone" connects from: a second address on lo inside the test namespace.
inline constexpr const char* kPhoneAddr = "192.0.2.10";
#define SKIP_WITHOUT_PHONE_ADDR() \
  if (!phoneAddrAvailable()) GTEST_SKIP() << "no " << kPhoneAddr << " on lo (run the tests through make test)"

// The server code in-process, on an ephemeral port of every IPv4 interface.
struct testServer {
  explicit testServer(handlerFn h, serverLimits limits = {});
  ~testServer();
  osSocket fd = kNoSocket;
  int port = 0;
  std::thread th;
};

struct reply;
using headerList = std::vector<std::pair<std::string, std::string>>;

// dataDirTest with the program's whole route table served in-process and key as the access key.
// A fixture prepares what the routes are to find (tables, settings, the environment) in prepare(),
// which runs on the fresh folder before the server starts; wrap() puts a handler around the table.
class routesServerTest : public dataDirTest {
 protected:
  explicit routesServerTest(std::string key) : key(std::move(key)) {}
  void SetUp() override;
  void TearDown() override;  // the server stops before the folder goes
  virtual void prepare() {}
  virtual handlerFn wrap(handlerFn routes) { return routes; }
  // One request to the routes on a fresh connection; phone: from the test phone's address.
  reply get(const std::string& target, bool phone = false, const headerList& h = {});
  reply post(const std::string& target, const std::string& body = "", bool phone = false, const headerList& h = {});
  const std::string key;
  std::unique_ptr<testServer> srv;
};

struct reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string head(const std::string& name) const;  // first value, case-insensitive; "" when absent
  bool has(const std::string& name) const;
};

// Reads one response; false when the connection ended or stalled first. head: the request was HEAD.
bool readReply(int fd, reply& out, bool head = false, int timeoutMs = 5000);

// One request on a fresh connection.
reply call(int port, const std::string& method, const std::string& target, const std::string& body = "",
           const headerList& headers = {}, bool phone = false, int timeoutMs = 5000);
std::string rawRequest(const std::string& method, const std::string& target, const std::string& body = "",
                       const headerList& headers = {});

// Environment variables a test changes, each put back as it was (set or not) by restore() or, at
// the latest, when this goes.
class keptEnv {
 public:
  explicit keptEnv(std::initializer_list<const char*> names);
  ~keptEnv();
  keptEnv(const keptEnv&) = delete;
  keptEnv& operator=(const keptEnv&) = delete;
  // The value name had, or fallback when it was not set.
  std::string was(const std::string& name, const std::string& fallback) const;
  void restore();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
};

// Inflates one whole gzip member; "(not a whole gzip member)" for anything else, so that a
// comparison with the expected text fails.
std::string gunzipText(const std::string& gz);
