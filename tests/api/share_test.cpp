// "/api/share" and "/api/unshare": the laptop offers files and folders and takes them back.
#include "api/share.h"
#include "base/globals.h"
#include "base/jsonfile.h"
#include "program/routes.h"
#include "stores/push.h"
#include "stores/shared.h"
#include "testutil.h"

#include <fstream>

using namespace kivo;

namespace {

const std::string kKey = "Ab3-_xYz9QwE";

// Starts the server from buildRoutes with the device key set, on top of the shared-table fixture.
class shareRoutesTest : public sharedTest {
 protected:
  void SetUp() override {
    sharedTest::SetUp();
    setDeviceKey(kKey);
    srv = std::make_unique<testServer>(buildRoutes());
  }
  void TearDown() override {
    // The server is stopped first, so that no handler is still running while the fixture clears
    // its tables.
    srv.reset();
    sharedTest::TearDown();
  }
  reply post(const std::string& target, const std::string& body = "", bool phone = false) {
    // Every post is sent as JSON. phone makes the request arrive as a phone's.
    return call(srv->port, "POST", target, body, {{"Content-Type", "application/json"}}, phone);
  }
  std::unique_ptr<testServer> srv;
};

// The missing path is skipped, while the duplicate a is kept, and the names come back in the order
// they were sent. Each accepted entry takes the next push number: a gets 1, b gets 2, then a gets
// 3, and the latest number wins.
TEST_F(shareRoutesTest, shareAnswersTheNamesAndMarksThem) {
  std::string a = make("a.txt"), b = make("b.txt");
  reply r = post("/api/share?k=" + kKey, json::array({a, out + "/missing", b, a}).dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.head("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "[\"a.txt\",\"b.txt\",\"a.txt\"]\n");
  EXPECT_EQ(pushOf("a.txt"), 3);
  EXPECT_EQ(pushOf("b.txt"), 2);

  r = post("/api/share?k=" + kKey, json::array({a}).dump());
  EXPECT_EQ(r.body, "[\"a.txt\"]\n");
  // Sharing a again takes seq from 3 to 4.
  EXPECT_EQ(pushOf("a.txt"), 4);  // sharing again raises the marker
}

// When no entry is accepted the answer is null, yet both files are still written, as an empty
// table and seq 0.
TEST_F(shareRoutesTest, shareWithNothingAcceptedAnswersNullAndStillWrites) {
  for (const std::string body : {"[]", "[\"/no/such/file\", \"\"]"}) {
    SCOPED_TRACE(body);
    unlink(file(".shared.json").c_str());
    unlink(file(".push.json").c_str());
    reply r = post("/api/share?k=" + kKey, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null\n");
    EXPECT_EQ(slurp(file(".shared.json")), "{}");
    EXPECT_EQ(slurp(file(".push.json")), R"({"seq":0,"pushes":{}})");
  }
}

// A body is refused unless it is exactly a JSON array of strings. Trailing text, a truncated body,
// invalid UTF-8 and 1001 levels of nesting are all refused with 400 "bad list" as plain text, and
// none of them touches the table, the markers or the file.
TEST_F(shareRoutesTest, shareRefusesAnythingButAListOfTexts) {
  std::string a = make("a.txt");
  const std::string bodies[] = {"", "null", "{}", "{\"a\":\"" + a + "\"}", "\"" + a + "\"", "not json",
                                "[\"" + a + "\", 1]", "[\"" + a + "\", null]", "[[\"" + a + "\"]]",
                                "[\"" + a + "\"] x", "[\"" + a + "\"", "[\"a\xFF\"]",
                                std::string(1001, '[') + "\"" + a + "\"" + std::string(1001, ']')};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    reply r = post("/api/share?k=" + kKey, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad list\n");
    EXPECT_EQ(r.head("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(table().empty());
  EXPECT_EQ(pushSeq(), 0);
  EXPECT_FALSE(std::ifstream(file(".shared.json")).good());

  // just under the limit is read whole
  std::string pad(1 << 20, ' ');
  std::string fits = json::array({a}).dump();
  // The padding is spaces after the array, which take the body to exactly 1 MiB.
  fits += pad.substr(0, (1 << 20) - fits.size());
  EXPECT_EQ(post("/api/share?k=" + kKey, fits).body, "[\"a.txt\"]\n");
  // one byte more is refused whole, even though what would fit is a valid list
  reply over = post("/api/share?k=" + kKey, fits + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "list too large\n");
  EXPECT_EQ(pushSeq(), 1);
}

TEST_F(shareRoutesTest, onlyTheLaptopMayShareOrUnshare) {
  SKIP_WITHOUT_PHONE_ADDR();
  std::string a = make("a.txt");
  std::string body = json::array({a}).dump();
  // The setup gives b.txt marker 1. That table and that seq must survive every refused call below.
  markPush(addShared({make("b.txt")}));
  // Each path is tried three ways: as a phone's post, as a GET and without the key. All of them
  // are refused with 403.
  for (const std::string path : {"/api/share?", "/api/unshare?name=b.txt&"}) {
    SCOPED_TRACE(path);
    reply phone = post(path + "k=" + kKey, body, true);
    EXPECT_EQ(phone.status, 403);
    EXPECT_EQ(phone.body, "Forbidden\n");
    reply get = call(srv->port, "GET", path + "k=" + kKey);
    EXPECT_EQ(get.status, 403);
    EXPECT_EQ(get.body, "Forbidden\n");
    reply noKey = post(path, body);
    EXPECT_EQ(noKey.status, 403);
    EXPECT_NE(noKey.body.find("missing its key"), std::string::npos);
  }
  EXPECT_EQ(table().size(), 1u);
  EXPECT_EQ(pushSeq(), 1);
}

TEST_F(shareRoutesTest, unshareRemovesTheItemAndItsMarker) {
  std::string a = make("a.txt"), b = make("b.txt");
  // a gets 1 and b gets 2. Removing a leaves seq at 2 and b's marker at 2, and both files are
  // rewritten without a.
  markPush(addShared({a, b}));
  reply r = post("/api/unshare?k=" + kKey + "&name=a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  std::string ignored;
  EXPECT_FALSE(sharedLookup("a.txt", &ignored));
  EXPECT_EQ(pushOf("a.txt"), 0);
  EXPECT_EQ(pushOf("b.txt"), 2);
  EXPECT_EQ(slurp(file(".shared.json")), "{\n  \"b.txt\": \"" + b + "\"\n}");
  EXPECT_EQ(slurp(file(".push.json")), R"({"seq":2,"pushes":{"b.txt":2}})");
  EXPECT_TRUE(std::ifstream(a).good());  // the file itself is untouched

  // An unknown name, an empty name and no name at all are each answered ok and remove nothing.
  for (const std::string q : {"&name=never", "&name=", ""}) {
    r = post("/api/unshare?k=" + kKey + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.body, "{\"ok\":true}\n") << q;
  }
  EXPECT_EQ(table().size(), 1u);
}

}  // namespace
