// The kept CRCs, looked up and kept one file or a batch at a time: a batch answers each file as a
// lookup of it alone would, in its order, and a file that changed since is read again.
#include "stores/crcs.h"
#include "testutil.h"

#include <optional>
#include <string>
#include <vector>

using namespace kivo;

namespace {

class crcsTest : public ::testing::Test {
 protected:
  void SetUp() override { resetCrcs(); }
  void TearDown() override { resetCrcs(); }
};

TEST_F(crcsTest, aBatchAnswersAsSingleLookupsDo) {
  const std::string a = "/s/a", b = "/s/b", c = "/s/c", d = "/s/d", e = "/s/e";
  keepCrc(a, 10, 100, 0xA);
  std::vector<crcFile> kept = {{&b, 20, 200, 0xB}, {&c, 30, 300, 0xC}, {&e, 0, 500, 0}};
  keepCrcs(kept);
  keepCrcs({});  // nothing to keep is no change

  struct {
    const std::string* path;
    int64_t size, mtimeNs;
    std::optional<uint32_t> want;
  } cases[] = {
      {&c, 30, 300, 0xC},           // kept by a batch, asked out of its order
      {&a, 10, 100, 0xA},           // kept alone, found in a batch
      {&b, 21, 200, std::nullopt},  // another size: changed since
      {&b, 20, 201, std::nullopt},  // another time: changed since
      {&d, 40, 400, std::nullopt},  // never kept
      {&e, 0, 500, 0u},             // an empty file's CRC is 0, and is known
      {&b, 20, 200, 0xB},
  };
  std::vector<crcFile> ask;
  for (auto const& k : cases) ask.push_back({k.path, k.size, k.mtimeNs, 0xFFFF});  // the crc asked with is ignored
  std::vector<std::optional<uint32_t>> got = {0x1234, 0x5678};  // what was in it before goes
  knownCrcs(ask, &got);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(*cases[k].path + " case " + std::to_string(k));
    EXPECT_EQ(got[k], cases[k].want);
    EXPECT_EQ(knownCrc(*cases[k].path, cases[k].size, cases[k].mtimeNs), cases[k].want);
  }

  // a batch that keeps a changed file replaces its entry
  std::vector<crcFile> again = {{&b, 21, 210, 0xBB}};
  keepCrcs(again);
  EXPECT_EQ(knownCrc(b, 21, 210), std::optional<uint32_t>(0xBB));
  EXPECT_EQ(knownCrc(b, 20, 200), std::nullopt);
}

}  // namespace
