// What the core hands the desktop: the arrival notification's words, and texts cut to fit the
// fixed fields of Windows' notification area.
#include "desktop/hooks.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(arrivalNote, saysWhatArrivedFromWhom) {
  EXPECT_EQ(arrivalFor("photo.jpg", "/k/photo.jpg", 2516582, "Pixel 9").title, "Received photo.jpg");
  EXPECT_EQ(arrivalFor("photo.jpg", "/k/photo.jpg", 2516582, "Pixel 9").body, "2.40 MB from Pixel 9");
  EXPECT_EQ(arrivalFor("a", "/k/a", 512, "").body, "512 B from your phone");
  EXPECT_EQ(arrivalFor("a", "/k/a", 150 * 1024 * 1024, "x").body, "150 MB from x");
  EXPECT_EQ(arrivalFor("a", "/k/a", 0, "x").path, "/k/a");
}

TEST(fitUTF16, cutsToTheFieldWithoutHalfACharacter) {
  EXPECT_EQ(fitUTF16("Kivo", 128), u"Kivo");
  EXPECT_EQ(fitUTF16("abcdef", 5), u"abc\u2026");
  EXPECT_EQ(fitUTF16("abcd", 5), u"abcd");
  // a character past U+FFFF takes two units: it goes whole or not at all
  EXPECT_EQ(fitUTF16("ab\U0001F4F7cd", 5), u"ab\u2026");
  EXPECT_EQ(fitUTF16("abc", 0), u"");
}
