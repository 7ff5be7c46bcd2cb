// The program's paths as the file system takes them: UTF-8 through std::filesystem, and the
// extended form that Windows needs past 260 characters.
#include "platform/fspath.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(fspath, textRoundTripsThroughFilesystemPaths) {
  for (std::string p : {"/tmp/Jos\xC3\xA9/\xF0\x9F\x93\xB1.txt", "C:/Users/Jos\xC3\xA9", "rel/\xE4\xB8\xAD"})
    EXPECT_EQ(fsText(fsPath(p)), p);
}

TEST(fspath, extendedFormOfDriveAndNetworkPaths) {
  struct {
    std::string in, want;
  } cases[] = {
      {"C:\\Users\\me\\file.txt", "\\\\?\\C:\\Users\\me\\file.txt"},
      {"c:/Users//me/./a/../file.txt", "\\\\?\\c:\\Users\\me\\file.txt"},
      {"C:\\", "\\\\?\\C:\\"},
      // ".." never climbs above the drive or the share
      {"C:\\..\\..\\x", "\\\\?\\C:\\x"},
      {"\\\\server\\share\\dir\\f.txt", "\\\\?\\UNC\\server\\share\\dir\\f.txt"},
      {"//server/share/../x/", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\server\\share", "\\\\?\\UNC\\server\\share"},
      // already in a form Windows takes as it is
      {"\\\\?\\C:\\already\\there", "\\\\?\\C:\\already\\there"},
      {"\\\\.\\pipe\\kivo", "\\\\.\\pipe\\kivo"},
      // no form without knowing the working folder or the drive: separators only
      {"relative/dir", "relative\\dir"},
      {"C:dir/f", "C:dir\\f"},
      {"\\rooted\\dir", "\\rooted\\dir"},
      {"\\\\server", "\\\\server"},
      {"\\\\server\\..\\x", "\\\\server\\..\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(extendedPath(c.in), c.want) << c.in;
}

TEST(fspath, onlyLongPathsTakeTheExtendedForm) {
  std::string base = "C:/d/";
  std::string at247 = base + std::string(247 - base.size(), 'x');
  std::string at248 = base + std::string(248 - base.size(), 'x');
  EXPECT_EQ(windowsPathForm(at247), "C:\\d\\" + std::string(242, 'x'));
  EXPECT_EQ(windowsPathForm(at248), "\\\\?\\C:\\d\\" + std::string(243, 'x'));
  // counted in UTF-16 units as Windows counts: an é is one unit (two bytes), an emoji two (four)
  std::string accents = base;
  while (accents.size() < 400) accents += "\xC3\xA9";
  EXPECT_EQ(windowsPathForm(accents).rfind("C:\\d\\", 0), 0u) << "(401 bytes, 203 units)";
  std::string emoji = base;
  for (int i = 0; i < 122; ++i) emoji += "\xF0\x9F\x93\xB7";
  EXPECT_EQ(windowsPathForm(emoji).rfind("\\\\?\\C:\\d\\", 0), 0u) << "(249 units)";
}
