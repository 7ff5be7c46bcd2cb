// The built program end to end: start-up, the hand-off between two starts, quitting, crashing.
#include "testutil.h"

#include "core.h"
#include "store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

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
    std::vector<char*> argv{const_cast<char*>(KIVO_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(KIVO_BINARY, argv.data());
    _exit(127);
  }
  return p;
}

// The exit status (the process is then forgotten), or -1 when it did not end in time.
int waitExit(proc& p, std::chrono::milliseconds limit) {
  auto until = clk::now() + limit;
  for (;;) {
    int st = 0;
    if (p.pid <= 0) return -2;
    pid_t r = waitpid(p.pid, &st, WNOHANG);
    if (r == p.pid) {
      p.pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (clk::now() > until) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

void stop(proc& p) {
  if (waitExit(p, 0ms) == -1) {
    kill(p.pid, SIGKILL);
    waitExit(p, 5s);
  }
}

bool serving(std::chrono::milliseconds limit) {
  auto until = clk::now() + limit;
  for (;;) {
    int fd = connectTo(kPort);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (clk::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A socket that holds the port: it listens but never answers.
int holdPort() {
  // close-on-exec, or the program under test would inherit the port it waits for
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class e2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = makeTempDir();
    dir = root + "/data";
    ASSERT_TRUE(!serving(0ms)) << "port " << kPort << " is taken: run the tests through make test";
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
  ASSERT_TRUE(serving(5s)) << slurp(a.out);
  // the port is taken before the log line is written
  std::string log;
  for (auto until = clk::now() + 5s; log.find("started") == std::string::npos && clk::now() < until;) {
    std::this_thread::sleep_for(10ms);
    log = slurp(dir + "/.kivo.log");
  }
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Kivo 2\.3\.0 started, folder )" + dir + "\n")))
      << log;
  EXPECT_EQ(key().size(), 12u);

  // standard output is a file here, not a terminal: the pairing block still comes, as plain lines
  std::smatch code;
  std::string page = call(kPort, "GET", "/?k=" + key()).body;
  ASSERT_TRUE(std::regex_search(page, code, std::regex(R"re("code":"(\d{6})")re")));
  std::string out;
  for (auto until = clk::now() + 5s; out.find("Pairing code") == std::string::npos && clk::now() < until;) {
    std::this_thread::sleep_for(10ms);
    out = slurp(a.out);
  }
  EXPECT_NE(out.find("Pairing code for the phone app: " + code[1].str() + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\033["), std::string::npos) << "no terminal drawing in a file";

  reply r = call(kPort, "POST", "/api/quit?k=" + key());
  EXPECT_EQ(r.body, "bye");
  EXPECT_EQ(waitExit(a, 10s), 0);
}

TEST_F(e2eTest, secondStartHandsOverAndExits) {
  a = startKivo(dir);
  ASSERT_TRUE(serving(5s));
  spit(root + "/some file.txt", "x");
  b = startKivo(dir, {root + "/some file.txt"});
  // the hand-off's own requests give up after 2 s each: a start still running well past that hangs
  EXPECT_EQ(waitExit(b, 10s), 0) << slurp(b.out);
  stop(b);
  EXPECT_NE(slurp(dir + "/.shared.json").find("\"some file.txt\": \"" + root + "/some file.txt\""), std::string::npos)
      << "the running instance shares what the second start was given: " << slurp(dir + "/.shared.json");

  // an instance with another data folder refuses the key: still an answer, so no warning
  b = startKivo(root + "/other", {"/tmp/x"});
  EXPECT_EQ(waitExit(b, 10s), 0);
  EXPECT_EQ(slurp(b.out).find("can't start"), std::string::npos);
  EXPECT_TRUE(serving(0ms)) << "the first instance serves on";
}

TEST_F(e2eTest, pathsOnTheCommandLineAreSharedAtStart) {
  spit(root + "/a.txt", "a");
  a = startKivo(dir, {root + "/a.txt", "--after-update", root + "/missing.txt"});
  ASSERT_TRUE(serving(5s)) << slurp(a.out);
  json list = json::parse(call(kPort, "GET", "/api/list?k=" + key()).body);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "a.txt");
  EXPECT_EQ(list[0]["shared"], true);
  EXPECT_EQ(list[0]["push"], 1);
  EXPECT_EQ(slurp(dir + "/.push.json"), "{\"seq\":1,\"pushes\":{\"a.txt\":1}}");
}

TEST_F(e2eTest, afterUpdateTakesThePortWhenItIsFreed) {
  int holder = holdPort();
  ASSERT_GE(holder, 0);
  a = startKivo(dir, {"--after-update"});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(waitExit(a, 0ms), -1) << "still trying";
  close(holder);
  auto t0 = clk::now();
  ASSERT_TRUE(serving(3s)) << slurp(a.out);
  EXPECT_LT(clk::now() - t0, 3s);
  EXPECT_EQ(call(kPort, "GET", "/api/info?k=" + key()).status, 200);
}

TEST_F(e2eTest, silentHolderOfThePortGivesTheWarning) {
  int holder = holdPort();
  ASSERT_GE(holder, 0);
  a = startKivo(dir);
  // The hand-off attempt must time out before the warning: a bound for "it exits", far above it.
  int st = waitExit(a, 20s);
  close(holder);
  EXPECT_EQ(st, 1);
  EXPECT_NE(slurp(a.out).find("Kivo can't start: Port 8765 is being used by another program."), std::string::npos)
      << slurp(a.out);
}

TEST_F(e2eTest, fatalSignalsLeaveACrashReport) {
  a = startKivo(dir);
  ASSERT_TRUE(serving(5s));
  kill(a.pid, SIGSEGV);
  int st = waitExit(a, 10s);
  EXPECT_EQ(st, 128 + SIGSEGV);
  std::string crash = slurp(dir + "/.crash.log");
  EXPECT_NE(crash.find("SIGSEGV"), std::string::npos) << crash;
}
