// The built program end to end: start-up, the hand-off between two starts, quitting, crashing.
#include "testutil.h"

#include "base/globals.h"
#include "api/feed.h"
#include "base/jsonfile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

using namespace kivo;

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

struct proc {
  pid_t pid = -1;
  std::string out;  // file holding its standard output and error
};

proc startKivo(const std::string& dir, std::vector<std::string> args = {}) {
  proc p;
  p.out = dir.substr(0, dir.rfind('/')) + "/" + std::to_string(getpid()) + "-" + std::to_string(clk::now().time_since_epoch().count()) + ".out";
  p.pid = fork();
  if (p.pid == 0) {
    int fd = open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    int nul = open("/dev/null", O_RDONLY);
    dup2(nul, 0);
    setenv("KIVO_DIR", dir.c_str(), 1);
    setenv("BROWSER", "true", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::vector<char*> argv{const_cast<char*>(programUnderTest())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return p;
}

// The exit status (the process is then forgotten), or -1 when it did not end in time.
int waitExit(proc& p, std::chrono::milliseconds limit) {
  if (p.pid <= 0) return -2;
  int st = 0;
  if (!waitUntil(limit, [&] { return waitpid(p.pid, &st, WNOHANG) == p.pid; })) return -1;
  p.pid = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> kids;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = slurp(e.path().string() + "/stat");
    size_t close = stat.rfind(')');  // the name before it may hold anything
    int ppid = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == parent)
      kids.push_back(std::stoi(e.path().filename().string()));
  }
  return kids;
}

// Ends the program as a crash or a power cut would. Wine starts a Windows program's helpers from
// its own process, and one killed in the middle of that leaves the helper half-started for ever,
// holding on to what the program had (its port among them): on Windows the helpers it has running
// go with it, as they would with the machine.
void killHard(proc& p) {
  if (!programOnWindows()) {
    kill(p.pid, SIGKILL);
    return;
  }
  kill(p.pid, SIGSTOP);  // no new helper from here on
  std::vector<pid_t> kids = childrenOf(p.pid);
  kill(p.pid, SIGKILL);
  for (pid_t k : kids) kill(k, SIGKILL);
}

void stop(proc& p) {
  if (waitExit(p, 0ms) == -1) {
    killHard(p);
    waitExit(p, 5s);
  }
}

// Waits for the program to take the port; the limit tells "never" from "late" (sanitizer builds
// on a loaded machine start slowly), it is no start-up target.
bool serving(std::chrono::milliseconds limit) {
  return waitUntil(limit, [] {
    int fd = connectTo(kPort);
    if (fd >= 0) close(fd);
    return fd >= 0;
  });
}

// Waits for the port to be free: under Wine the server holding a killed program's sockets lets them
// go a moment after it ends, and until then a connection is taken (and never answered) by the
// socket of a program that is gone.
bool portLetGo() {
  return waitUntil(10s, [] { return !serving(0ms); });
}

// The next connection on a listening socket, or -1 when none comes within ms.
int acceptWithin(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept(listener, nullptr, nullptr);
}

class e2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = makeTempDir();
    dir = root + "/data";
    ASSERT_TRUE(portLetGo()) << "port " << kPort << " is taken: run the tests through make test";
  }
  void TearDown() override {
    for (auto* p : {&a, &b}) stop(*p);
    removeTree(root);
  }
  std::string key() { return slurp(dir + "/.kivo_key"); }
  std::string root, dir;
  proc a, b;
};

}  // namespace

TEST_F(e2eTest, startsLogsAndQuits) {
  a = startKivo(dir);
  ASSERT_TRUE(serving(20s)) << slurp(a.out);
  // the port is taken before the log line is written
  std::string log;
  waitUntil(5s, [&] { return (log = slurp(dir + "/.kivo.log")).find("started") != std::string::npos; });
  std::smatch started;
  ASSERT_TRUE(std::regex_search(log, started, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Kivo 2\.3\.0 started, folder (.*)\n)")))
      << log;
  EXPECT_EQ(started[1].str(), programPath(dir));
  EXPECT_EQ(key().size(), 12u);

  // standard output is a file here, not a terminal: the pairing block still comes, as plain lines
  std::smatch code;
  std::string page = call(kPort, "GET", "/?k=" + key()).body;
  ASSERT_TRUE(std::regex_search(page, code, std::regex(R"re("code":"(\d{6})")re")));
  std::string out;
  waitUntil(5s, [&] { return (out = slurp(a.out)).find("Pairing code") != std::string::npos; });
  // a Windows program ends its lines as Windows does
  if (programOnWindows()) out = std::regex_replace(out, std::regex("\r\n"), "\n");
  EXPECT_NE(out.find("Pairing code for the phone app: " + code[1].str() + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\033["), std::string::npos) << "no terminal drawing in a file";

  reply r = call(kPort, "POST", "/api/quit?k=" + key());
  EXPECT_EQ(r.body, "bye");
  EXPECT_EQ(waitExit(a, 10s), 0);
}

TEST_F(e2eTest, secondStartHandsOverAndExits) {
  a = startKivo(dir);
  ASSERT_TRUE(serving(20s));
  spit(root + "/some file.txt", "x");
  // an upload the running instance is receiving must outlive the second start
  reply init = call(kPort, "POST", "/api/init?k=" + key() + "&name=up.txt&size=3");
  ASSERT_EQ(init.status, 200) << init.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(init.body, m, std::regex("\"id\": *\"([0-9a-f]+)\"")));
  std::string id = m[1].str();
  // ... and so must the journal that keeps it across a restart
  EXPECT_EQ(call(kPort, "PUT", "/api/chunk?k=" + key() + "&id=" + id + "&off=0", "a").status, 200);
  std::string journal;
  ASSERT_TRUE(waitUntil(10s, [&] { return (journal = slurp(dir + "/.uploads.json")).find(id) != std::string::npos; }));
  b = startKivo(dir, {root + "/some file.txt"});
  // the hand-off's own requests give up after 2 s each: a start still running well past that hangs
  EXPECT_EQ(waitExit(b, 10s), 0) << slurp(b.out);
  stop(b);
  // (Windows takes either slash, and the program keeps forward ones)
  auto slashes = [](std::string p) {
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
  };
  json shared = json::parse(slurp(dir + "/.shared.json"), nullptr, false);
  EXPECT_TRUE(shared.is_object() && slashes(shared.value("some file.txt", "")) == slashes(programPath(root + "/some file.txt")))
      << "the running instance shares what the second start was given: " << shared.dump();
  EXPECT_EQ(slurp(dir + "/.uploads.json"), journal) << "the hand-off left the journal alone";
  EXPECT_EQ(call(kPort, "PUT", "/api/chunk?k=" + key() + "&id=" + id + "&off=1", "bc").status, 200);
  reply done = call(kPort, "POST", "/api/done?k=" + key() + "&id=" + id);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(slurp(dir + "/up.txt"), "abc");

  EXPECT_NE(slurp(b.out).find("Sent 1 item to the running Kivo."), std::string::npos) << slurp(b.out);

  // an instance with another data folder is not the one this start hands to: it would refuse the
  // key, and the paths would be lost without a word
  b = startKivo(root + "/other", {"/tmp/x"});
  EXPECT_EQ(waitExit(b, 10s), 1);
  EXPECT_NE(slurp(b.out).find("Kivo can't start: Port 8765 is being used by another program."), std::string::npos)
      << slurp(b.out);
  EXPECT_TRUE(serving(0ms)) << "the first instance serves on";
}

TEST_F(e2eTest, pathsOnTheCommandLineAreSharedAtStart) {
  spit(root + "/a.txt", "a");
  a = startKivo(dir, {root + "/a.txt", "--after-update", root + "/missing.txt"});
  ASSERT_TRUE(serving(20s)) << slurp(a.out);
  json list = json::parse(call(kPort, "GET", "/api/list?k=" + key()).body);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "a.txt");
  EXPECT_EQ(list[0]["shared"], true);
  EXPECT_EQ(list[0]["push"], 1);
  EXPECT_EQ(slurp(dir + "/.push.json"), "{\"seq\":1,\"pushes\":{\"a.txt\":1}}");
}

namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::independent_bits_engine<std::mt19937, 8, unsigned> bits(seed);
  std::string s(n, '\0');
  std::generate(s.begin(), s.end(), [&] { return static_cast<char>(bits()); });
  return s;
}

// a path of the data folder as a URL carries it: each segment encoded, the slashes kept
std::string urlEncode(const std::string& s) { return percentEncode(s, "/"); }

}  // namespace

// What a phone does with the running program: an upload in chunks sent out of order, under a name
// outside ASCII; that file back in byte ranges; a folder shared from the command line, fetched file
// by file as its manifest lists it.
TEST_F(e2eTest, uploadsRangedDownloadsAndFolders) {
  SKIP_WITHOUT_PHONE_ADDR();
  const std::string trip = root + "/Trip é";
  std::filesystem::create_directories(trip + "/sub 📷");
  const std::string small = "first file\n", big = randomBytes(700000, 7);
  spit(trip + "/a.txt", small);
  spit(trip + "/sub 📷/b.bin", big);
  a = startKivo(dir, {trip});
  ASSERT_TRUE(serving(20s)) << slurp(a.out);
  const std::string k = key();

  const std::string name = "été 📦.bin", body = randomBytes(300000, 11);
  reply init = call(kPort, "POST", "/api/init?k=" + k + "&name=" + urlEncode(name) + "&size=300000", "", {}, true);
  ASSERT_EQ(init.status, 200) << init.body;
  std::string id = json::parse(init.body).value("id", "");
  for (size_t off : {200000u, 0u, 100000u}) {
    reply r = call(kPort, "PUT", "/api/chunk?k=" + k + "&id=" + id + "&off=" + std::to_string(off), body.substr(off, 100000),
                   {}, true);
    ASSERT_EQ(r.status, 200) << off << ": " << r.body;
  }
  reply done = call(kPort, "POST", "/api/done?k=" + k + "&id=" + id, "", {}, true);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(slurp(dir + "/" + name) == body) << "the saved file holds other bytes";

  struct {
    const char* range;
    int status;
    std::string contentRange, bytes;
  } cases[] = {
      {"", 200, "", body},
      {"bytes=0-0", 206, "bytes 0-0/300000", body.substr(0, 1)},
      {"bytes=123456-234566", 206, "bytes 123456-234566/300000", body.substr(123456, 111111)},
      {"bytes=-500", 206, "bytes 299500-299999/300000", body.substr(299500)},
      {"bytes=299990-", 206, "bytes 299990-299999/300000", body.substr(299990)},
      {"bytes=299990-400000", 206, "bytes 299990-299999/300000", body.substr(299990)},
      {"bytes=300000-", 416, "bytes */300000", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.range);
    headerList h;
    if (*c.range) h.push_back({"Range", c.range});
    reply r = call(kPort, "GET", "/f/" + urlEncode(name) + "?k=" + k, "", h, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.head("Content-Range"), c.contentRange);
    if (c.status != 416) {
      EXPECT_TRUE(r.body == c.bytes) << r.body.size() << " bytes";
    }
  }
  // two ranges come as the parts of one answer
  reply two = call(kPort, "GET", "/f/" + urlEncode(name) + "?k=" + k, "", {{"Range", "bytes=10-19,299000-299009"}}, true);
  EXPECT_EQ(two.status, 206);
  EXPECT_NE(two.head("Content-Type").find("multipart/byteranges"), std::string::npos);
  for (size_t from : {10u, 299000u}) {
    std::string head = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(from + 9) + "/300000\r\n";
    size_t at = two.body.find(head);
    ASSERT_NE(at, std::string::npos) << head;
    at = two.body.find("\r\n\r\n", at);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(two.body.substr(at + 4, 10), body.substr(from, 10)) << head;
  }

  reply manifest = call(kPort, "GET", "/api/folder?k=" + k + "&name=" + urlEncode("Trip é"), "", {}, true);
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  std::map<std::string, int64_t> listed;
  for (auto& e : json::parse(manifest.body)) listed[e["rel"]] = e["size"];
  EXPECT_EQ(listed, (std::map<std::string, int64_t>{{"a.txt", 11}, {"sub 📷/b.bin", 700000}}));
  EXPECT_EQ(call(kPort, "GET", "/f/" + urlEncode("Trip é/a.txt") + "?k=" + k, "", {}, true).body, small);
  reply whole = call(kPort, "GET", "/f/" + urlEncode("Trip é/sub 📷/b.bin") + "?k=" + k, "", {}, true);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big) << whole.body.size() << " bytes";
  reply tail = call(kPort, "GET", "/f/" + urlEncode("Trip é/sub 📷/b.bin") + "?k=" + k, "", {{"Range", "bytes=699000-"}}, true);
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == big.substr(699000));
  EXPECT_EQ(call(kPort, "GET", "/f/" + urlEncode("Trip é/../a.txt") + "?k=" + k, "", {}, true).status, 404)
      << "nothing outside the shared folder";
}

// The pairing and app QR images the program draws scan back as their URLs.
TEST_F(e2eTest, qrImagesScanAsTheURLs) {
  a = startKivo(dir);
  ASSERT_TRUE(serving(20s)) << slurp(a.out);
  const std::string k = key();
  struct {
    std::string query, text;
  } cases[] = {
      {"ip=192.0.2.10", "http://192.0.2.10:8765/?k=" + k},
      {"ip=192.0.2.10&app=1", "http://192.0.2.10:8765/app.apk"},
  };
  for (auto& c : cases) {
    reply r = call(kPort, "GET", "/api/qr?k=" + k + "&" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.head("Content-Type"), "image/png");
    spit(root + "/qr.png", r.body);
    EXPECT_EQ(scan(root + "/qr.png"), c.text) << c.query;
  }
}

TEST_F(e2eTest, afterUpdateTakesThePortWhenItIsFreed) {
  int holder = holdPort(kPort);
  ASSERT_GE(holder, 0);
  a = startKivo(dir, {"--after-update"});
  // several of the program's retries for the port (one each 250 ms, for 10 s): it neither gives up
  // nor ends meanwhile
  constexpr auto kHeldFor = 1500ms;
  EXPECT_EQ(waitExit(a, kHeldFor), -1) << "still trying";
  close(holder);
  auto t0 = clk::now();
  ASSERT_TRUE(serving(20s)) << slurp(a.out);
  EXPECT_LT(clk::now() - t0, 3s);
  EXPECT_EQ(call(kPort, "GET", "/api/info?k=" + key()).status, 200);
}

// Another program's HTTP server on the port: whatever it answers, this start did not reach Kivo.
TEST_F(e2eTest, strangerServingHttpOnThePortGivesTheWarning) {
  for (std::string answer : {"HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                             "HTTP/1.1 200 OK\r\nContent-Length: 39\r\n\r\n{\"id\":\"000000000000\",\"kivo\":1,\"port\":1}"}) {
    SCOPED_TRACE(answer);
    int holder = holdPort(kPort);
    ASSERT_GE(holder, 0);
    std::atomic<int> asked{0};
    std::atomic<bool> done{false};
    std::thread server([&] {
      while (!done) {
        int c = acceptWithin(holder, 100);
        if (c < 0) continue;
        char buf[4096];
        receiveWithin(c, buf, sizeof buf, 2000);
        sendRaw(c, answer);
        closeConnection(c);
        ++asked;
      }
    });
    spit(root + "/private.txt", "x");
    a = startKivo(dir, {root + "/private.txt"});
    int st = waitExit(a, 20s);
    done = true;
    server.join();
    close(holder);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(asked.load(), 1) << "one question, and neither the key nor the paths for a stranger";
    std::string out = slurp(a.out);
    EXPECT_NE(out.find("Kivo can't start: Port 8765 is being used by another program."), std::string::npos) << out;
    // the system names the holder (this test) where it tells; Wine cannot name a Linux process
    if (!programOnWindows()) {
      EXPECT_NE(out.find("It is held by "), std::string::npos) << out;
      EXPECT_NE(out.find("(process " + std::to_string(getpid()) + ")."), std::string::npos) << out;
    }
  }
}

TEST_F(e2eTest, silentHolderOfThePortGivesTheWarning) {
  int holder = holdPort(kPort);
  ASSERT_GE(holder, 0);
  a = startKivo(dir);
  // The hand-off attempt must time out before the warning: a bound for "it exits", far above it.
  int st = waitExit(a, 20s);
  close(holder);
  EXPECT_EQ(st, 1);
  // Windows shows it in a message box too (the desktop checks under Wine show it on screen)
  EXPECT_NE(slurp(a.out).find("Kivo can't start: Port 8765 is being used by another program."), std::string::npos)
      << slurp(a.out);
}

TEST_F(e2eTest, fatalSignalsLeaveACrashReport) {
  // Windows has no POSIX signals: one sent to Wine's process is no fault of the program, and the
  // exit status there is not 128 and the signal's number.
  if (programOnWindows()) GTEST_SKIP() << "no POSIX signals for a Windows program";
  a = startKivo(dir);
  ASSERT_TRUE(serving(20s));
  kill(a.pid, SIGSEGV);
  int st = waitExit(a, 10s);
  EXPECT_EQ(st, 128 + SIGSEGV);
  std::string crash = slurp(dir + "/.crash.log");
  EXPECT_NE(crash.find("SIGSEGV"), std::string::npos) << crash;
}

namespace {

// One kind of store operation, sent again and again by one thread. Each remembers the value its
// last acknowledged operation stored and the one in flight when the program died, which may or
// may not have landed.
struct storeWorker {
  std::function<bool(int i)> step;  // true when acknowledged
  std::thread th;
  std::atomic<int> done{0};
};

bool isTemporary(const std::string& name) {
  return std::regex_match(name, std::regex(R"(^\..+\.tmp[A-Za-z0-9]{6}$)"));
}

// A POST answered 200 in full: only then is its change acknowledged. An answer cut by the kill
// is not.
bool acknowledged(const std::string& target, const std::string& body) {
  int fd = connectTo(kPort);
  if (fd < 0) return false;
  reply r;
  bool whole = sendRaw(fd, rawRequest("POST", target, body)) && readReply(fd, r);
  close(fd);
  return whole && r.status == 200 && !r.body.empty() && r.body.back() == '\n';
}

// The stores' temporaries. The browser's redirect (".open.html", written as a start without a
// window serves) is left out: a start that is just writing it has one for a moment.
std::vector<std::string> temporariesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (isTemporary(n) && !n.starts_with(".open.html")) found.push_back(n);
  }
  return found;
}

}  // namespace

// kill -9 in the middle of store writes, round after round: at every next start each store loads
// with every acknowledged change (or the one in flight at the kill), and no temporary is left.
TEST_F(e2eTest, killedDuringStoreWritesEveryStoreLoadsAtTheNextStart) {
  const std::string pool = root + "/pool";
  std::filesystem::create_directories(pool);
  constexpr int kFiles = 6;
  for (int f = 0; f < kFiles; ++f) spit(pool + "/f" + std::to_string(f), "x");

  // what the acknowledged operations stored; -1 = unknown yet
  std::map<std::string, int> shared;  // display name -> 1 shared, 0 not
  std::string sharedPending;          // the name whose operation was in flight
  std::set<std::string> cleared;
  std::string clearPending;
  int onboarded = -1, onboardedPending = -1;

  std::mt19937 rng(13);
  int killedMidWrite = 0;
  constexpr int kRounds = 6;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    a = startKivo(dir);
    ASSERT_TRUE(serving(20s)) << slurp(a.out);
    std::string k;
    waitUntil(5s, [&] { return (k = key()).size() == 12; });
    reply first = call(kPort, "GET", "/api/settings?k=" + k);
    ASSERT_EQ(first.status, 200) << "an answer comes only once start-up is over";

    // every store of the last round loaded, with what was acknowledged
    EXPECT_EQ(temporariesIn(dir), std::vector<std::string>{});
    for (const char* store : {".shared.json", ".push.json", ".hidden.json", ".settings.json", ".received.json"}) {
      std::string text;
      if (!readFile(dir + "/" + store, &text)) continue;
      EXPECT_TRUE(json::parse(text, nullptr, false).is_object()) << store << ": " << text;
    }
    if (onboarded >= 0) {
      bool got = json::parse(first.body)["onboarded"];
      EXPECT_TRUE(got == (onboarded == 1) || (onboardedPending >= 0 && got == (onboardedPending == 1))) << first.body;
      onboarded = got;  // the change in flight is settled now, one way or the other
    }
    json list = json::parse(call(kPort, "GET", "/api/list?k=" + k).body);
    std::set<std::string> listed;
    for (auto& e : list)
      if (e.value("shared", false)) listed.insert(e["name"].get<std::string>());
    for (auto& [name, on] : shared) {
      if (name != sharedPending) {
        EXPECT_EQ(listed.count(name), static_cast<size_t>(on)) << name;
      }
      on = static_cast<int>(listed.count(name));
    }
    json hidden = json::parse(slurp(dir + "/.hidden.json"), nullptr, false);
    for (auto& name : cleared) {
      if (name != clearPending) {
        EXPECT_TRUE(hidden.is_object() && hidden.contains(name)) << name;
      }
    }
    if (round == kRounds) break;

    std::smatch m;
    std::string page = call(kPort, "GET", "/?k=" + k).body;
    ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re("code":"(\d{6})")re")));
    const std::string code = m[1];

    // the operations, each acknowledged by its answer
    sharedPending.clear();
    clearPending.clear();
    onboardedPending = -1;
    std::atomic<bool> dead{false};
    storeWorker workers[4];
    workers[0].step = [&](int i) {
      char name[16];
      snprintf(name, sizeof name, "f%u", static_cast<unsigned>(rng() % kFiles));
      bool on = shared[name] != 1;
      sharedPending = name;
      bool ok = on ? acknowledged("/api/share?k=" + k, json::array({pool + "/" + name}).dump())
                   : acknowledged("/api/unshare?k=" + k + "&name=" + std::string(name), "");
      if (!ok) return false;
      shared[name] = on;
      sharedPending.clear();
      return i >= 0;
    };
    workers[1].step = [&](int i) {
      char name[32];
      snprintf(name, sizeof name, "h%d-%d", round, i);
      spit(dir + "/" + name, "h");  // only what is there can be hidden
      clearPending = name;
      if (!acknowledged("/api/clear?k=" + k, json::array({name}).dump())) return false;
      cleared.insert(name);
      clearPending.clear();
      return true;
    };
    workers[2].step = [&](int i) {
      int want = i % 2;
      onboardedPending = want;
      std::string body = want ? R"({"onboarded":true})" : R"({"onboarded":false})";
      if (!acknowledged("/api/settings?k=" + k, body)) return false;
      onboarded = want;
      onboardedPending = -1;
      return true;
    };
    workers[3].step = [&](int) { return acknowledged("/api/pair?code=" + code, ""); };
    auto load = std::chrono::milliseconds(150 + rng() % 250);  // drawn before the share worker uses rng
    for (auto& w : workers) {
      w.th = std::thread([&w, &dead] {
        for (int i = 0; !dead && w.step(i); ++i) ++w.done;
      });
    }
    // the kill lands at a random moment after every kind of write has been acknowledged once, however
    // slowly a loaded machine gets there
    waitUntil(20s, [&] {
      bool all = true;
      for (auto& w : workers) all = all && w.done.load() > 0;
      return all;
    });
    std::this_thread::sleep_for(load);
    killHard(a);
    dead = true;
    for (auto& w : workers) w.th.join();
    EXPECT_EQ(waitExit(a, 5s), 128 + SIGKILL);
    ASSERT_TRUE(portLetGo()) << "the killed program's port stays taken";
    for (auto& w : workers) EXPECT_GT(w.done.load(), 0) << "every kind of store write ran before the kill";
    killedMidWrite += !temporariesIn(dir).empty();
    // a temporary as a write cut short leaves it, whether or not this kill left one
    spit(dir + "/.hidden.json.tmpK1LLed", "{\"half\":");
  }
  std::cout << "rounds whose kill left a temporary of its own: " << killedMidWrite << " of " << kRounds << "\n";
}

namespace {

// One file the test client sends in chunks, through as many runs of the program as it takes.
struct sentFile {
  std::string name, data, id;
  std::set<int64_t> acked;     // chunk offsets answered "ok"
  std::set<std::string> ids;   // every upload id it had
  bool journaled = false;      // the journal named bytes of it at the last kill
  bool doneSent = false;       // its done went out (and the kill may have cut the answer)
  bool saved = false;
};

// A chunk sent as a phone on a slow link sends it: in pieces, so that a kill finds writes under
// way. True when it was answered "ok".
bool trickleChunk(const std::string& k, const std::string& id, int64_t off, std::string_view body) {
  constexpr size_t kPiece = 4096;
  int fd = connectTo(kPort);
  if (fd < 0) return false;
  bool ok = sendRaw(fd, "PUT /api/chunk?k=" + k + "&id=" + id + "&off=" + std::to_string(off) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n");
  for (size_t at = 0; ok && at < body.size(); at += kPiece) {
    ok = sendRaw(fd, std::string(body.substr(at, kPiece)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reply r;
  ok = ok && readReply(fd, r) && r.status == 200;
  close(fd);
  return ok;
}

std::vector<std::string> partialFilesIn(const std::string& dir) {
  std::vector<std::string> ids;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.size() > 6 && n.front() == '.' && n.ends_with(".part")) ids.push_back(n.substr(1, n.size() - 6));
  }
  return ids;
}

}  // namespace

// kill -9 at random moments of chunk writes, round after round: the journal never names a byte
// the partial file lacks, every partial file left after a start is an upload that goes on, and
// every file, resumed however often, is saved byte for byte.
TEST_F(e2eTest, killedDuringChunkWritesEveryUploadResumesByteExact) {
  constexpr int kRounds = 20;
  constexpr int64_t kSize = 4 << 20, kChunk = 32 << 10;
  constexpr int kSenders = 3;
  std::mt19937 rng(29);
  std::vector<sentFile> files;
  int saved = 0, resumed = 0;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    a = startKivo(dir);
    ASSERT_TRUE(serving(20s)) << slurp(a.out);
    std::string k;
    waitUntil(5s, [&] { return (k = key()).size() == 12; });
    // under Wine the first request after a start can find the port not yet taking connections
    int infoStatus = 0;
    waitUntil(20s, [&] { return (infoStatus = call(kPort, "GET", "/api/info?k=" + k).status) == 200; });
    ASSERT_EQ(infoStatus, 200);

    // after start-up every partial file is an upload the program goes on with
    for (auto& id : partialFilesIn(dir))
      EXPECT_EQ(call(kPort, "GET", "/api/upstatus?k=" + k + "&id=" + id).status, 200) << "partial file " << id;
    sentFile* f = files.empty() || files.back().saved ? nullptr : &files.back();
    if (f) {
      reply st = call(kPort, "GET", "/api/upstatus?k=" + k + "&id=" + f->id);
      if (st.status == 200) {
        f->acked.clear();
        json have = json::parse(st.body)["have"];
        for (auto& off : have) f->acked.insert(off.get<int64_t>());
        resumed += !f->acked.empty();
      } else if (f->doneSent && slurp(dir + "/" + f->name) == f->data) {
        ++saved;  // saved just before the kill, which took the answer
        f->saved = true;
        f = nullptr;
      } else {
        EXPECT_FALSE(f->journaled) << "the journal vouched for " << f->id << ": " << st.body;
        f->id.clear();  // nothing of it was journaled yet: sent anew
      }
    }
    if (round == kRounds) break;

    std::atomic<bool> dead{false};
    auto moment = std::chrono::milliseconds(200 + rng() % 1200);
    std::thread killer([&] {
      std::this_thread::sleep_for(moment);
      killHard(a);
      dead = true;
    });
    while (!dead) {
      if (!f || f->id.empty()) {
        if (!f) {
          files.emplace_back();
          f = &files.back();
          f->name = "k" + std::to_string(files.size()) + ".bin";
          f->data = randomBytes(kSize, static_cast<unsigned>(files.size()));
        }
        reply init = call(kPort, "POST", "/api/init?k=" + k + "&name=" + f->name + "&size=" + std::to_string(kSize));
        // an answer the kill cut short is no answer
        json said = json::parse(init.body, nullptr, false);
        if (init.status != 200 || !said.is_object()) break;
        f->id = said.value("id", "");
        f->ids.insert(f->id);
        f->acked.clear();
        f->doneSent = false;
      }
      std::vector<int64_t> todo;
      for (int64_t off = 0; off < kSize; off += kChunk)
        if (!f->acked.count(off)) todo.push_back(off);
      std::atomic<size_t> next{0};
      std::mutex mu;
      std::vector<std::thread> senders;
      for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&] {
          for (size_t i; !dead && (i = next++) < todo.size();) {
            if (!trickleChunk(k, f->id, todo[i], std::string_view(f->data).substr(todo[i], kChunk))) return;
            std::lock_guard lk(mu);
            f->acked.insert(todo[i]);
          }
        });
      for (auto& t : senders) t.join();
      if (dead || f->acked.size() * kChunk < static_cast<size_t>(kSize)) break;
      f->doneSent = true;
      reply done = call(kPort, "POST", "/api/done?k=" + k + "&id=" + f->id);
      json said = json::parse(done.body, nullptr, false);
      if (done.status != 200 || !said.is_object()) break;
      EXPECT_TRUE(slurp(dir + "/" + said.value("name", "")) == f->data) << f->name << " differs";
      ++saved;
      f->saved = true;
      f = nullptr;
    }
    killer.join();
    EXPECT_EQ(waitExit(a, 5s), 128 + SIGKILL);
    ASSERT_TRUE(portLetGo()) << "the killed program's port stays taken";

    // what the journal names is on the disk, as the client sent it
    json journal = json::parse(slurp(dir + "/.uploads.json"), nullptr, false);
    if (!journal.is_object()) continue;
    for (auto& s : files) s.journaled = false;
    for (auto& [id, e] : journal["uploads"].items()) {
      if (e["spans"].empty()) continue;  // (an init whose answer the kill took names no bytes)
      sentFile* of = nullptr;
      for (auto& s : files)
        if (s.ids.count(id)) of = &s;
      ASSERT_NE(of, nullptr) << "the journal names an upload nobody sent: " << id;
      // a save the kill came right after: its entry goes at the next start, as its file is gone
      if (of->doneSent && !fileExists(dir + "/." + id + ".part")) continue;
      of->journaled = of->id == id && !e["spans"].empty();
      std::string part = slurp(dir + "/." + id + ".part");
      for (auto& span : e["spans"]) {
        int64_t from = span[0], to = span[1];
        ASSERT_LE(to, static_cast<int64_t>(part.size())) << id;
        EXPECT_TRUE(part.compare(from, to - from, of->data, from, to - from) == 0)
            << id << ": bytes " << from << "-" << to << " named but not on the disk";
      }
    }
  }
  EXPECT_GE(saved, 2) << "files went through all the rounds";
  EXPECT_GE(resumed, 5) << "uploads went on after a kill";
  std::cout << saved << " files saved, " << resumed << " resumed after a kill\n";
}
