// The hand-off's readings: which answer proves the running Kivo, what the terminal and the warning
// say, and how each system's listing names the holder of the port.
#include "testutil.h"

#include "platform/portholder.h"
#include "platform/sockets.h"
#include "program/handoff.h"

// Each fetchReply is read as status, whether the body arrived whole, and body. Only a 200 whose
// whole body is a JSON object with a string "id" equal to this folder's id and a "kivo" field
// counts as reaching the running instance. Every other case drops exactly one of those conditions.
TEST(handoff, onlyTheInstanceOfThisFolderProvesItself) {
  const std::string id = "a1b2c3d4e5f6";
  struct {
    const char* what;
    fetchReply ping;
    bool reached;
  } cases[] = {
      {"own beacon", {200, true, R"({"id":"a1b2c3d4e5f6","kivo":1,"name":"x","port":8765})"}, true},
      {"another folder's Kivo", {200, true, R"({"id":"ffffffffffff","kivo":1,"port":8765})"}, false},
      {"no answer", {0, false, ""}, false},
      {"a stranger's 501", {501, true, ""}, false},
      {"a stranger's ok", {200, true, "ok"}, false},
      {"the id without kivo", {200, true, R"({"id":"a1b2c3d4e5f6"})"}, false},
      {"the id as a number", {200, true, R"({"id":1,"kivo":1})"}, false},
      {"an array", {200, true, R"(["a1b2c3d4e5f6"])"}, false},
      {"cut off", {200, false, R"({"id":"a1b2c3d4e5f6","kivo":1})"}, false},
      {"right body, wrong status", {404, true, R"({"id":"a1b2c3d4e5f6","kivo":1})"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reachedKivo(c.ping, id), c.reached);
  }
  EXPECT_FALSE(reachedKivo({200, true, R"({"id":"","kivo":1})"}, "")) << "an empty identity proves nothing";
}

TEST(handoff, whatTheTerminalAndTheWarningSay) {
  // The first argument is how many paths were sent. The body is the JSON array of the paths the
  // running instance took, and its length is the count shown.
  EXPECT_EQ(handedOverText(2, {200, true, R"(["a.txt","b"])"}), "Sent 2 items to the running Kivo.");
  EXPECT_EQ(handedOverText(1, {200, true, R"(["a.txt"])"}), "Sent 1 item to the running Kivo.");
  // With 3 sent and a one-element array, 1 is reported as sent and the other 3 − 1 = 2 as refused.
  EXPECT_EQ(handedOverText(3, {200, true, R"(["a.txt"])"}),
            "Sent 1 item to the running Kivo (2 paths were not a file or folder).");
  // A body of "null" is read as an empty list, so 0 are reported as sent and 1 − 0 = 1 is reported
  // as refused.
  EXPECT_EQ(handedOverText(1, {200, true, "null"}),
            "Sent 0 items to the running Kivo (1 path was not a file or folder).");
  // Zero paths means nothing was handed over, so the text speaks only of bringing the window
  // forward.
  EXPECT_EQ(handedOverText(0, {}), "Kivo is already running: its window is in front.");
  EXPECT_EQ(cantStartText(8765, ""), "Port 8765 is being used by another program.");
  EXPECT_EQ(cantStartText(8765, holderText("python3", 4242)),
            "Port 8765 is being used by another program. It is held by python3 (process 4242).");
  // With no program name, the holder is named by its process number alone.
  EXPECT_EQ(holderText("", 17), "process 17");
  // a bind refused for access is a reserved range only when nobody is there
  EXPECT_EQ(cantStartText(8765, "", true, false), portTakenText(8765, true));
  EXPECT_EQ(cantStartText(8765, "", true, true), "Port 8765 is being used by another program.");
  // A named holder wins over the reserved-range reading, even when the bind was refused for access
  // and nobody was seen listening.
  EXPECT_EQ(cantStartText(8765, holderText("svc", 9), true, false),
            "Port 8765 is being used by another program. It is held by svc (process 9).");
}

// The listing has the layout of Linux's /proc/net/tcp. A row counts only when its local port
// matches and its state is listening. Row 1 has port 8765 but is established, so only 4711 is
// returned. The header and the garbage row are skipped.
TEST(portHolder, linuxListingGivesTheListenersOfThePort) {
  // 8765 is 0x223D; state 0A listens, 01 is an established connection
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:223D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4711 1 0 100 0 0 10 0\n"
      "   1: 0100007F:223D 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 4712 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4713 1 0 100 0 0 10 0\n"
      "   3: garbage\n";
  EXPECT_EQ(listenerInodes(tcp, 8765), std::vector<uint64_t>{4711});
  EXPECT_EQ(listenerInodes(tcp, 8080), std::vector<uint64_t>{4713});
  EXPECT_TRUE(listenerInodes(tcp, 9999).empty());
  EXPECT_TRUE(listenerInodes("", 8765).empty());
  // IPv6 rows carry a 32-hex-digit address before the port, and they must parse the same way.
  const char* tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:223D 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 99 1 0 100 0 0 10 0\n";
  EXPECT_EQ(listenerInodes(tcp6, 8765), std::vector<uint64_t>{99});
}

// A row is read as {state, local port, owning process}.
TEST(portHolder, windowsTableGivesTheListeningProgram) {
  // state 2 is LISTEN, 5 ESTABLISHED; process 4 is the kernel's http.sys, which holds ports for
  // programs it does not name
  std::vector<tcpOwnerRow> rows{{5, 8765, 900}, {2, 80, 1200}, {2, 8765, 3100}};
  // For 8765 the established row owned by 900 is passed over, and the listening row's process 3100
  // is returned.
  EXPECT_EQ(listenerProcess(rows, 8765), 3100u);
  EXPECT_EQ(listenerProcess(rows, 443), 0u);
  EXPECT_EQ(listenerProcess({{2, 8765, 4}}, 8765), 0u);
  // Zero is the "nobody" answer, so a listening row owned by process 0 also yields no holder.
  EXPECT_EQ(listenerProcess({{2, 8765, 0}}, 8765), 0u);
}

TEST(portHolder, namesTheProgramHoldingAPort) {
  std::string err;
  // Port 0 lets the system choose a free port, and boundPort reads that choice back.
  osSocket s = listenTCP("127.0.0.1", 0, &err);
  ASSERT_NE(s, kNoSocket) << err;
  std::string holder = portHolder(boundPort(s));
  closeSocket(s);
  // this test's own process is not named: a start never warns about itself
  EXPECT_EQ(holder, "");
}
