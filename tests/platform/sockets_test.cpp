// The portable half of the sockets: listening and its errors, the two ends of a connection as
// text, and gathered sends that the socket takes in parts.
#include "testutil.h"

#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace kivo;

namespace {

// A listener on 127.0.0.1 with one connection accepted from client.
struct acceptedPair {
  osSocket listener = kNoSocket;
  osSocket served = kNoSocket;
  int client = -1;

  explicit acceptedPair(bool phone = false) {
    std::string err;
    listener = listenTCP(phone ? "0.0.0.0" : "127.0.0.1", 0, &err);
    EXPECT_NE(listener, kNoSocket) << err;
    if (listener == kNoSocket) return;
    client = connectTo(boundPort(listener), phone);
    EXPECT_GE(client, 0);
    acceptFailure why = acceptFailure::none;
    served = acceptConnection(listener, &why, &err);
    EXPECT_NE(served, kNoSocket) << err;
  }
  ~acceptedPair() {
    if (client >= 0) closeConnection(client);
    if (served != kNoSocket) closeSocket(served);
    if (listener != kNoSocket) closeSocket(listener);
  }
};

}  // namespace

TEST(sockets, listeningAndItsErrors) {
  std::string err;
  EXPECT_EQ(listenTCP("no.such.address", 0, &err), kNoSocket);
  EXPECT_EQ(err, "bad listen address no.such.address");

  osSocket first = listenTCP("127.0.0.1", 0, &err);
  ASSERT_NE(first, kNoSocket) << err;
  int port = boundPort(first);
  EXPECT_GT(port, 0);
  // a port someone listens on cannot be taken, and the message says which one was asked for
  err.clear();
  bool denied = true;
  EXPECT_EQ(listenTCP("127.0.0.1", port, &err, &denied), kNoSocket);
  EXPECT_FALSE(denied) << "a holder is not a refusal of the system: " << err;
  std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_GT(err.size(), prefix.size()) << "the system's reason follows";
  closeSocket(first);
}

TEST(sockets, aPortTheSystemReservedIsNotBlamedOnAnotherProgram) {
  EXPECT_EQ(portTakenText(8765, false), "Port 8765 is being used by another program.");
  std::string reserved = portTakenText(8765, true);
  EXPECT_EQ(reserved.rfind("Port 8765 is reserved by the system", 0), 0u) << reserved;
  EXPECT_EQ(reserved.find("another program"), std::string::npos) << reserved;
  // the command that lists the reserved ranges of this system, whole, at the end
  bool windowsCommand = reserved.ends_with(": netsh interface ipv4 show excludedportrange protocol=tcp");
  bool linuxCommand = reserved.ends_with(": sysctl net.ipv4.ip_unprivileged_port_start");
  EXPECT_TRUE(windowsCommand || linuxCommand) << reserved;
}

TEST(sockets, bothEndsOfAConnection) {
  for (bool phone : {false, true}) {
    if (phone && !phoneAddrAvailable()) continue;
    SCOPED_TRACE(phone ? "from the phone's address" : "from loopback");
    acceptedPair p(phone);
    ASSERT_NE(p.served, kNoSocket);
    int clientPort = boundPort(static_cast<osSocket>(p.client));
    ASSERT_GT(clientPort, 0);
    // the address and the port each in the right byte order
    std::string ip = phone ? kPhoneAddr : "127.0.0.1";
    EXPECT_EQ(peerAddress(p.served), ip + ":" + std::to_string(clientPort));
    EXPECT_EQ(boundPort(p.served), boundPort(p.listener));
  }
}

TEST(sockets, dropSentKeepsWhatIsLeft) {
  struct {
    const char* name;
    size_t sent;
    size_t first;
    std::string_view rest;  // what is left of the first piece not sent whole
  } cases[] = {
      {"nothing sent", 0, 0, "abc"},
      {"inside the first piece", 2, 0, "c"},
      {"the first piece exactly", 3, 2, "de"},  // the empty piece between goes with it
      {"into the last piece", 4, 2, "e"},
      {"everything", 5, 3, ""},
  };
  for (auto const& c : cases) {
    std::string_view pieces[] = {"abc", "", "de"};
    size_t first = dropSent(pieces, 3, c.sent);
    EXPECT_EQ(first, c.first) << c.name;
    if (first < 3) {
      EXPECT_EQ(pieces[first], c.rest) << c.name;
    }
  }
}

// A head held back waits for what follows it, and letting go sends it: without the hold it leaves
// in a segment of its own at once.
TEST(sockets, heldPartialSegmentsWaitForTheRest) {
  acceptedPair p;
  ASSERT_NE(p.served, kNoSocket);
  if (bytesNotYetSent(static_cast<int>(p.served)) < 0) GTEST_SKIP() << "the system does not tell what it holds";
  std::string_view head = "HTTP/1.1 200 OK\r\n\r\n";
  holdPartialSegments(p.served, true);
  ASSERT_TRUE(sendAll(p.served, &head, 1));
  EXPECT_EQ(bytesNotYetSent(static_cast<int>(p.served)), static_cast<int64_t>(head.size()));
  holdPartialSegments(p.served, false);
  EXPECT_TRUE(waitUntil(std::chrono::seconds(5), [&] { return bytesNotYetSent(static_cast<int>(p.served)) == 0; }));
  char buf[64];
  EXPECT_EQ(receiveWithin(p.client, buf, sizeof buf, 5000), static_cast<int64_t>(head.size()));
  // and a socket that holds nothing back sends as it is given
  ASSERT_TRUE(sendAll(p.served, &head, 1));
  EXPECT_EQ(bytesNotYetSent(static_cast<int>(p.served)), 0);
}

TEST(sockets, sendAllDeliversManyLargePiecesInOrder) {
  acceptedPair p;
  ASSERT_NE(p.served, kNoSocket);
  // a send that loses its place must fail the test, not hang it
  setStallLimit(p.served, std::chrono::seconds(5));
  // more pieces than one gathered send takes, empty ones among them, and far more bytes than the
  // socket buffers hold
  std::vector<std::string> texts;
  for (int i = 0; i < 19; ++i) {
    texts.push_back(std::string(static_cast<size_t>(1 + i * 97'003 % 700'000), static_cast<char>('a' + i)));
    if (i % 5 == 0) texts.push_back("");
  }
  std::vector<std::string_view> pieces;
  std::string want;
  for (auto const& t : texts) {
    pieces.push_back(t);
    want += t;
  }
  std::string got;
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    while (got.size() < want.size()) {
      int64_t n = receiveWithin(p.client, buf.data(), buf.size(), 10000);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(sendAll(p.served, pieces.data(), pieces.size()));
  reader.join();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes arrive whole and in order";

  // a send that must not wait takes what fits and says how much, with nobody reading
  std::string big(64 << 20, 'z');
  int64_t k = sendNow(p.served, big);
  EXPECT_GT(k, 0);
  EXPECT_LT(k, static_cast<int64_t>(big.size()));
}
