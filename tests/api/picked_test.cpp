// Reading what the pickers hand back: the native dialog's buffer and the helper dialogs' output.
#include "api/picked.h"

#include <gtest/gtest.h>

using namespace kivo;

using namespace std::string_literals;
using strings = std::vector<std::string>;

// Each case is a buffer the way the native dialog fills it: either one full path, or a folder
// followed by names, with every string ended by a zero and the list ended by one more. The result
// is UTF-8. The folder is joined to each name with a separator only when it does not already end
// in one, so "/home/me/" and "x" give "/home/me/x". A buffer that starts with a zero gives
// nothing, and so does a string with no zero after it.
TEST(splitPicked, buffersOfTheDialog) {
  struct {
    const char* name;
    std::u16string buf;
    strings want;
  } cases[] = {
      {"one file: its full path and two zeros", u"C:\\Users\\me\\a.txt\0\0"s, {"C:\\Users\\me\\a.txt"}},
      {"three files in a drive's root: one separator each", u"C:\\\0a.txt\0b.txt\0c.txt\0\0"s,
       {"C:\\a.txt", "C:\\b.txt", "C:\\c.txt"}},
      {"Windows folder and two names", u"C:\\Users\\me\0a b.txt\0c.txt\0\0"s,
       {"C:\\Users\\me\\a b.txt", "C:\\Users\\me\\c.txt"}},
      {"POSIX folder", u"/home/me\0x\0y\0\0"s, {"/home/me/x", "/home/me/y"}},
      {"POSIX folder with its slash", u"/home/me/\0x\0\0"s, {"/home/me/x"}},
      {"the folder itself is never returned", u"/home/me\0only\0\0"s, {"/home/me/only"}},
      {"empty buffer", u""s, {}},
      {"a zero at the very start", u"\0C:\\a\0\0"s, {}},
      {"unterminated tail dropped", u"/d\0a\0b"s, {"/d/a"}},
      {"single unterminated string", u"/d/a"s, {}},
      {"non-ASCII and a surrogate pair", u"/home/J\u00f6rg\0\u65e5\u672c.txt\0\U0001F600.png\0\0"s,
       {"/home/J\xc3\xb6rg/\xe6\x97\xa5\xe6\x9c\xac.txt",
        "/home/J\xc3\xb6rg/\xf0\x9f\x98\x80.png"}},
  };
  // The case's name goes into the failure message, so a failing row can be identified.
  for (auto& c : cases) EXPECT_EQ(splitPicked(c.buf), c.want) << c.name;
}

// The dialog is handed a fixed buffer of 65536 zeros and writes only the start of it. The zeros
// that follow "two.jpg" end the last name and also the list, unlike the "unterminated tail
// dropped" case.
TEST(splitPicked, zeroFilledDialogBuffer) {
  std::u16string buf(65536, u'\0');
  std::u16string sel = u"D:\\photos\0one.jpg\0two.jpg"s;
  buf.replace(0, sel.size(), sel);
  EXPECT_EQ(splitPicked(buf), (strings{"D:\\photos\\one.jpg", "D:\\photos\\two.jpg"}));
}

// pickedLines splits on LF or CRLF, trims the blanks around each line and drops empty lines,
// passing UTF-8 bytes through unchanged. pickedFolder trims the same way and gives one path or
// nothing.
TEST(pickedOutput, linesAndFolder) {
  EXPECT_EQ(pickedLines("C:\\a b.txt\r\n  C:\\c.txt  \r\n\r\n\n/x/\xc3\xa9.txt"),
            (strings{"C:\\a b.txt", "C:\\c.txt", "/x/\xc3\xa9.txt"}));
  EXPECT_EQ(pickedLines(""), strings{});
  EXPECT_EQ(pickedLines(" \r\n\t\n"), strings{});
  EXPECT_EQ(pickedFolder("  /home/me/My Folder \r\n"), strings{"/home/me/My Folder"});
  EXPECT_EQ(pickedFolder(" \r\n"), strings{});
}
