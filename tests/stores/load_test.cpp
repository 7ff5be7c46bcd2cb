// The one list of records that start-up loads: each record it leaves out would come back empty
// after every restart.
#include "base/resets.h"
#include "stores/hidden.h"
#include "stores/load.h"
#include "stores/push.h"
#include "stores/received.h"
#include "stores/settings.h"
#include "stores/shared.h"
#include "testutil.h"

#include <string>

using namespace kivo;

namespace {

class loadStoresTest : public dataDirTest {
 protected:
  void writeAll() {
    spit(file(".shared.json"), R"({"Trip":"/somewhere/Trip"})");
    spit(file(".push.json"), R"({"seq":7,"pushes":{"a.jpg":6}})");
    spit(file(".received.json"), R"({"b.jpg":1700000000})");
    spit(file("b.jpg"), "b");  // a received name stays only while it is there
    spit(file(".hidden.json"), R"({"c.jpg":true})");
    spit(file("c.jpg"), "c");  // a hidden name stays only while it is there
    spit(file(".settings.json"), R"({"onboarded":true,"clipboard":false})");
    spit(file(".stats.json"),
         R"({"toPhoneBytes":5,"toPhoneFiles":1,"fromPhoneBytes":9,"fromPhoneFiles":2,"since":1600000000})");
  }
  // Which records hold what writeAll put in their files.
  struct loaded {
    bool shared, push, received, hidden, settings, stats;
  };
  static loaded whatLoaded() {
    std::string path;
    return {sharedLookup("Trip", &path) && path == "/somewhere/Trip",
            pushOf("a.jpg") == 6 && pushSeq() == 7,
            receivedAt("b.jpg") == 1700000000,
            isHidden("c.jpg"),
            getSettings().onboarded && !getSettings().clipboard,
            getStats() == statsT{5, 1, 9, 2, 1600000000}};
  }
};

TEST_F(loadStoresTest, loadsEveryRecordStartUpKeeps) {
  writeAll();
  loadStores();
  loaded l = whatLoaded();
  EXPECT_TRUE(l.shared);
  EXPECT_TRUE(l.push);
  EXPECT_TRUE(l.received);
  EXPECT_TRUE(l.hidden);
  EXPECT_TRUE(l.settings);
  EXPECT_TRUE(l.stats);
}

TEST_F(loadStoresTest, aDamagedRecordCostsOnlyItself) {
  struct {
    const char* file;
    bool loaded::*lost;
  } cases[] = {
      {".shared.json", &loaded::shared},     {".push.json", &loaded::push},
      {".received.json", &loaded::received}, {".hidden.json", &loaded::hidden},
      {".settings.json", &loaded::settings}, {".stats.json", &loaded::stats},
  };
  bool loaded::*all[] = {&loaded::shared, &loaded::push,     &loaded::received,
                         &loaded::hidden, &loaded::settings, &loaded::stats};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    resetProcessState();
    writeAll();
    spit(file(c.file), "{\"cut short");
    loadStores();
    loaded l = whatLoaded();
    for (auto field : all) EXPECT_EQ(l.*field, field != c.lost);
  }
}

}  // namespace
