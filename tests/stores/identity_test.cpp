// The device key and the device identity in the data folder, and the key's alphabet.
#include "base/globals.h"
#include "platform/fspath.h"
#include "stores/identity.h"
#include "testutil.h"

#include <cstdio>
#include <filesystem>

using namespace kivo;

namespace {

// Output has no padding, so "f" gives "Zg", not "Zg==". The last case checks that '-' and '_'
// stand where standard base64 puts '+' and '/'.
TEST(keys, base64url) {
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("fo"), "Zm8");
  EXPECT_EQ(base64url("foo"), "Zm9v");
  EXPECT_EQ(base64url("\xfb\xff\xbf"), "-_-_");
}

class keyFileTest : public dataDirTest {};

// With no key file, a 12-character key in the base64url alphabet is made and written, so the
// second call returns the same key.
TEST_F(keyFileTest, loadDeviceKey) {
  // missing: a new 12-character key, kept across starts
  std::string k = loadDeviceKey();
  EXPECT_EQ(k.size(), 12u);
  EXPECT_EQ(k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(loadDeviceKey(), k);

  // After trimming, seven characters is too short. The key is replaced, and the new one is written
  // back with no newline.
  spit(file(".kivo_key"), "  1234567\n");
  std::string fresh = loadDeviceKey();
  EXPECT_EQ(fresh.size(), 12u) << "7 characters are too short";
  EXPECT_EQ(slurp(file(".kivo_key")), fresh);

  // A key longer than twelve characters is kept, trimmed of its newline.
  spit(file(".kivo_key"), "abcdefghij0123456789\n");
  EXPECT_EQ(loadDeviceKey(), "abcdefghij0123456789");
}

TEST_F(keyFileTest, aNewKeyIsTheOwnersAlone) {
  if (!filesKeepModes()) GTEST_SKIP() << "files keep no POSIX modes here";
  loadDeviceKey();
  // The key file must be readable and writable by its owner only.
  EXPECT_EQ(modeOf(file(".kivo_key")), 0600);
}

TEST_F(keyFileTest, unwritableFolderStillGivesAKey) {
  namespace fs = std::filesystem;
  // Read and execute without write makes storing fail. Where folder modes do not bind, a missing
  // path gives the same failure.
  if (folderModesBind()) {
    fs::permissions(fsPath(dir), fs::perms::owner_read | fs::perms::owner_exec);
  } else {
    // a folder that does not exist stands in for one this process cannot write
    gDataDir = dir + "/missing/deeper";
  }
  std::string a = loadDeviceKey(), b = loadDeviceKey();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_NE(a, b) << "nothing was stored, so each start makes another";
  EXPECT_FALSE(deviceKeyKept()) << "the laptop's view says why phones must pair again";
  // Permissions and the folder are restored before loading again, so the key is stored and
  // deviceKeyKept turns true.
  fs::permissions(fsPath(dir), fs::perms::owner_all);
  gDataDir = dir;
  loadDeviceKey();
  EXPECT_TRUE(deviceKeyKept());
}

struct idCase {
  const char* name;
  bool present;
  std::string content;
  std::string want;  // empty: a fresh identity
};

TEST_F(dataDirTest, loadIDKeepsAGoodIdentityAndReplacesOthers) {
  // A file that trims to at least eight bytes is kept as the identity and left untouched on disk.
  // Anything shorter, or a missing file, gets a fresh 12-digit lowercase hex identity that is
  // written out.
  const idCase cases[] = {
      {"missing file", false, "", ""},
      {"seven bytes after trimming", true, "  abcdefg\n", ""},
      {"only white space", true, " \n\t \r\n  ", ""},
      {"white space trimmed", true, "\t 0123456789ab \r\n", "0123456789ab"},
      {"exactly eight bytes", true, "abcdefgh", "abcdefgh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before each case so a previous case's identity cannot leak into the
    // next.
    std::remove(file(".kivo_id").c_str());
    if (c.present) spit(file(".kivo_id"), c.content);
    std::string id = loadID();
    if (!c.want.empty()) {
      EXPECT_EQ(id, c.want);
      // The file still holds its untrimmed content, so loadID trims only what it returns.
      EXPECT_EQ(slurp(file(".kivo_id")), c.content);
      continue;
    }
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(slurp(file(".kivo_id")), id);
    EXPECT_EQ(loadID(), id) << "a stored identity survives the next start";
  }
}

TEST_F(dataDirTest, aFreshIdentityIsTheOwnersAlone) {
  if (!filesKeepModes()) GTEST_SKIP() << "files keep no POSIX modes here";
  loadID();
  EXPECT_EQ(std::filesystem::status(fsPath(file(".kivo_id"))).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
