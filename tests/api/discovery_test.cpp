// The beacon, where it is broadcast, and the listener's answer to the query.
#include "testutil.h"

#include "base/globals.h"
#include "api/discovery.h"
#include "base/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace kivo;

using namespace std::chrono_literals;

TEST(discovery, beaconBytes) {
  gID = "0123456789ab";
  gName = "Bob's <Laptop> & \"Co\"";
  EXPECT_EQ(beacon(), R"({"id":"0123456789ab","kivo":1,"name":"Bob's \u003cLaptop\u003e \u0026 \"Co\"","port":8765})");
}

TEST(discovery, broadcastList) {
  auto ips = [](const std::vector<ifRecord>& ifs) {
    std::vector<std::string> out;
    for (auto& a : broadcastsOf(ifs)) {
      EXPECT_EQ(a.port, 47821);
      out.push_back(a.ip);
    }
    return out;
  };
  using list = std::vector<std::string>;
  struct {
    const char* name;
    std::vector<ifRecord> ifs;
    list want;
  } cases[] = {
      {"Wi-Fi hotspot and Ethernet",
       {{"wlan0", true, false, {{"192.168.137.1", "255.255.255.0"}}}, {"eth0", true, false, {{"10.0.0.5", "255.0.0.0"}}}},
       {"255.255.255.255", "192.168.137.255", "10.255.255.255"}},
      {"a /32 address is its own broadcast; an odd mask works bit by bit",
       {{"tun0", true, false, {{"100.64.1.2", "255.255.255.255"}, {"10.1.2.3", "255.255.240.0"}}}},
       {"255.255.255.255", "100.64.1.2", "10.1.15.255"}},
      {"link-local, no mask, IPv6, down and loopback add nothing",
       {{"eth0", true, false, {{"169.254.3.4", "255.255.0.0"}, {"10.0.0.5", ""}, {"fd00::5", "ffff:ffff:ffff:ffff::"}}},
        {"wlan0", false, false, {{"192.168.1.5", "255.255.255.0"}}},
        {"lo", true, true, {{"127.0.0.1", "255.0.0.0"}}}},
       {"255.255.255.255"}},
      {"names are not filtered here, duplicates stay, a mapped address counts",
       {{"docker0", true, false, {{"172.17.0.1", "255.255.0.0"}, {"172.17.0.2", "255.255.0.0"}}},
        {"eth1", true, false, {{"::ffff:192.168.1.23", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00"}}}},
       {"255.255.255.255", "172.17.255.255", "172.17.255.255", "192.168.1.255"}},
      {"no interfaces", {}, {"255.255.255.255"}},
  };
  for (auto& c : cases) EXPECT_EQ(ips(c.ifs), c.want) << c.name;
}

namespace {

// The discovery tasks send for real, so they run only in the test run's own network namespace
// and only while no interface but the tests' own is up.
bool isolated() {
  if (!phoneAddrAvailable()) return false;
  for (auto& i : listInterfaces()) {
    bool ours = i.name.size() > 5 && i.name.compare(i.name.size() - 5, 5, "-test") == 0;
    if (i.up && !i.loopback && !ours) return false;
  }
  return true;
}

int udpSocket(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void sendTo(int fd, const std::string& data, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// One datagram within timeoutMs (0: only one already waiting); false when none came.
bool receive(int fd, std::string& out, int timeoutMs, int* fromPort = nullptr) {
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, timeoutMs) <= 0) return false;
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return false;
  out.assign(buf, static_cast<size_t>(n));
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return true;
}

class discoveryRunTest : public dataDirTest {
 protected:
  void SetUp() override {
    dataDirTest::SetUp();
    if (!isolated()) GTEST_SKIP() << "the beacon is broadcast: only inside the test run's namespace (make test)";
    // the discovery threads of an earlier test still read these: write them only once
    if (gID != "d15c0ve4y0id") gID = "d15c0ve4y0id";
    if (gName != "discovery test") gName = "discovery test";
    openLogs(dir);
  }
};

}  // namespace

// Runs first: once a listener holds the port it keeps it for the life of the process.
TEST_F(discoveryRunTest, takenPortIsLoggedAndTheSenderStillRuns) {
  if (system("ip link add disc-test type veth peer name discp-test 2>/dev/null && "
             "ip addr add 172.31.250.1/24 dev disc-test && ip link set disc-test up && ip link set discp-test up") != 0) {
    [[maybe_unused]] int half = system("ip link del disc-test 2>/dev/null");
    GTEST_SKIP() << "cannot make a veth pair here";
  }
  int taken = udpSocket("0.0.0.0", kDiscoveryPort);
  ASSERT_GE(taken, 0) << "something else holds UDP 47821";
  startDiscovery();

  std::string log;
  waitUntil(5s, [&] { return (log = slurp(file(".kivo.log"))).find("discovery listen: ") != std::string::npos; });
  EXPECT_NE(log.find("discovery listen: Address already in use\n"), std::string::npos) << log;

  // The sender's directed broadcast to 172.31.250.255 comes back to the port's holder.
  bool heard = false;
  std::string d;
  for (int i = 0; i < 20 && !heard; ++i) heard = receive(taken, d, 250) && d == beacon();
  EXPECT_TRUE(heard) << "no beacon broadcast";
  EXPECT_EQ(log.find("discovery send"), std::string::npos);
  close(taken);
  EXPECT_EQ(system("ip link del disc-test"), 0);
}

TEST_F(discoveryRunTest, answersTheExactQueryOnly) {
  int probe = udpSocket("127.0.0.1", 0);
  ASSERT_GE(probe, 0);
  startDiscovery();
  // wait for the listener to be there
  std::string d;
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    sendTo(probe, "KIVO?", kDiscoveryPort);
    up = receive(probe, d, 100);
  }
  ASSERT_TRUE(up) << "the listener never answered";
  while (receive(probe, d, 0)) {
  }

  for (std::string q : {std::string("KIVO?x"), std::string("kivo?"), std::string("KIVO"), std::string(),
                        std::string("KIVO?") + std::string(600, 'x'), std::string("KIVO?\0", 6)})
    sendTo(probe, q, kDiscoveryPort);
  sendTo(probe, "KIVO?", kDiscoveryPort);

  // A second asker's answer means everything sent before it was handled.
  int sentinel = udpSocket("127.0.0.1", 0);
  sendTo(sentinel, "KIVO?", kDiscoveryPort);
  ASSERT_TRUE(receive(sentinel, d, 5000));
  close(sentinel);

  int from = 0, answers = 0;
  while (receive(probe, d, 0, &from)) {
    ++answers;
    EXPECT_EQ(d, beacon());
    EXPECT_EQ(from, kDiscoveryPort) << "answered from the listening socket";
  }
  EXPECT_EQ(answers, 1) << "only the exact 5 bytes are answered";
  close(probe);
}

namespace {

// The program under test, started as a user starts it, in a data folder of its own.
struct started {
  pid_t pid = -1;
  ~started() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

void start(started& p, const std::string& dir) {
  p.pid = fork();
  if (p.pid == 0) {
    int nul = open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) dup2(nul, fd);
    setenv("KIVO_DIR", dir.c_str(), 1);
    setenv("BROWSER", "true", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execl(programUnderTest(), programUnderTest(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

}  // namespace

// The beacon of the program itself: broadcast on every network it finds even while something else
// holds the discovery port, and, once it holds the port, the answer to the query is the same beacon.
TEST_F(discoveryRunTest, theProgramBroadcastsAndAnswers) {
  if (system("ip link add discb-test type veth peer name discq-test 2>/dev/null && "
             "ip addr add 172.31.251.1/24 dev discb-test && ip link set discb-test up && ip link set discq-test up") != 0) {
    [[maybe_unused]] int half = system("ip link del discb-test 2>/dev/null");
    GTEST_SKIP() << "cannot make a veth pair here";
  }
  std::string heard;
  {
    int taken = udpSocket("0.0.0.0", kDiscoveryPort);
    ASSERT_GE(taken, 0) << "something else holds UDP 47821";
    started p;
    start(p, file("program"));
    // a beacon a second, once the program is up (a first start under Wine takes a few)
    for (int i = 0; i < 120 && heard.empty(); ++i) receive(taken, heard, 250);
    EXPECT_FALSE(heard.empty()) << "no beacon broadcast";
    // The listener is a thread of its own beside the beacon's, and may try the port only after the
    // first beacon: the port stays held until its line is there, or the listener would find it free.
    bool logged = waitUntil(std::chrono::seconds(10), [&] {
      return slurp(file("program/.kivo.log")).find("discovery listen: ") != std::string::npos;
    });
    close(taken);
    EXPECT_TRUE(logged) << "the taken port is logged";
  }
  EXPECT_EQ(system("ip link del discb-test"), 0);
  ASSERT_FALSE(heard.empty());
  json b = json::parse(heard, nullptr, false);
  EXPECT_EQ(b.value("kivo", 0), 1) << heard;
  EXPECT_EQ(b.value("port", 0), 8765) << heard;
  EXPECT_EQ(b.value("id", "").size(), 12u) << heard;

  started p;
  start(p, file("program"));
  int probe = udpSocket("127.0.0.1", 0);
  ASSERT_GE(probe, 0);
  std::string answer;
  int from = 0;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    sendTo(probe, "KIVO?", kDiscoveryPort);
    receive(probe, answer, 200, &from);
  }
  close(probe);
  EXPECT_EQ(answer, heard) << "the same beacon, answered";
  EXPECT_EQ(from, kDiscoveryPort);
}
