// The UTF-16 conversions, which replace what is not valid on either side.
#include "platform/utf8.h"

#include <gtest/gtest.h>

using namespace kivo;

using namespace std::string_literals;

// Each unpaired or misordered surrogate becomes one U+FFFD (EF BF BD in UTF-8), and an inner NUL
// survives because the s literals carry their full length.
TEST(utf16, toUTF8) {
  struct {
    std::u16string in;
    // The lone-surrogate case is joined from two literals because a hex escape takes every hex
    // digit after it, and \xD800b would run into the b.
    std::string want;
  } cases[] = {
      {u"abc", "abc"},
      {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {u"a\xD800"s + u"b", "a\xef\xbf\xbd" "b"},  // lone high surrogate
      {u"\xDC00"s, "\xef\xbf\xbd"},                 // lone low surrogate
      {u"\xDC00\xD800"s, "\xef\xbf\xbd\xef\xbf\xbd"},  // pair in the wrong order
      {u"a\0b"s, "a\0b"s},
  };
  for (auto& c : cases) EXPECT_EQ(utf16ToUTF8(c.in), c.want);
}

// Each invalid byte gets its own U+FFFD: C0 AF gives two, E0 80 AF and ED A0 80 give three, F4 90
// 80 80 gives four, and a cut sequence gives one per byte left.
TEST(utf16, fromUTF8ReplacesEveryInvalidByte) {
  struct {
    const char* name;
    std::string in;
    std::u16string want;
  } cases[] = {
      {"empty", "", u""},
      {"plain", "Kivo can't start", u"Kivo can't start"},
      {"two, three and four bytes", "Zo\xc3\xab \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       u"Zo\u00eb \u2013 \u65e5\u672c \U0001F600"},
      {"four bytes become a pair", "\xf0\x9f\x98\x80", u"\xD83D\xDE00"s},
      {"overlong slash", "\xc0\xaf", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},
      {"cut three-byte sequence", "\xe2\x82", u"\uFFFD\uFFFD"},
      {"cut short at the end", "ab\xe6\x97", u"ab\uFFFD\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"stray continuation between letters", "a\x80z", u"a\uFFFDz"},
      {"inner NUL kept", "a\0b"s, u"a\0b"s},
  };
  for (auto& c : cases) {
    EXPECT_EQ(utf8ToUTF16(c.in), c.want) << c.name;
    // validUTF8 must match the UTF-16 result turned back into UTF-8, so both paths replace the
    // same bytes in the same way.
    EXPECT_EQ(validUTF8(c.in), utf16ToUTF8(c.want)) << c.name;
  }
}
