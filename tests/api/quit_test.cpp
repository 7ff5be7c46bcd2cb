// Turning off: the question asked first, by the page's button and the window's close, while it
// would cut a transfer or leave a phone that was just using Kivo.
#include "api/quit.h"
#include "base/clock.h"
#include "base/jsonfile.h"
#include "stores/phones.h"
#include "stores/sending.h"
#include "testutil.h"

#include <atomic>

using namespace kivo;

namespace {

const std::string kKey = "Ab3-_xYz9QwE";

TEST(quitQuestion, namesWhatTurningOffWouldCut) {
  struct {
    quitSituation s;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"big200.bin"}, {}, true}, "A phone is receiving big200.bin. Turn off anyway?"},
      {{{"Trip/a.jpg", "b.bin"}, {"up.mov"}, false}, "A phone is receiving a.jpg and 1 more. Turn off anyway?"},
      {{{}, {"DCIM/clip.mov"}, true}, "A phone is sending clip.mov. Turn off anyway?"},
      {{{}, {}, true}, "A phone was using Kivo a moment ago. Turn off anyway?"},
  };
  for (auto& c : cases) EXPECT_EQ(quitQuestion(c.s), c.want);
}

class quitRoutesTest : public routesServerTest {
 protected:
  quitRoutesTest() : routesServerTest(kKey) {}
  void prepare() override {
    resetSending();
    resetPhoneRecord();
  }
  std::string question() {
    json j = json::parse(call(srv->port, "POST", "/api/quit/question?k=" + kKey).body, nullptr, false);
    return j.is_object() ? j.value("question", "(none)") : "(not json)";
  }
};

TEST_F(quitRoutesTest, aRunningDownloadIsNamed) {
  EXPECT_EQ(question(), "");
  std::string data(32 << 20, 'x');
  spit(file("big200.bin"), data);
  // a phone that reads a little and then waits: its download runs on
  int held = connectTo(srv->port);
  ASSERT_GE(held, 0);
  setReceiveBuffer(held, 4096);
  ASSERT_TRUE(sendRaw(held, rawRequest("GET", "/f/big200.bin?k=" + kKey)));
  char buf[4096];
  ASSERT_GT(receiveWithin(held, buf, sizeof buf, 5000), 0);
  EXPECT_TRUE(waitUntil(std::chrono::seconds(5), [&] { return question() == "A phone is receiving big200.bin. Turn off anyway?"; }))
      << question();
  EXPECT_EQ(call(srv->port, "POST", "/api/quit/question?k=" + kKey, "", {}, true).status, 403);
  closeConnection(held);
}

}  // namespace
