// Safe names for files that phones send, and free paths for them.
#include "base/names.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "testutil.h"

#include <random>
#include <regex>

using namespace kivo;

namespace {

size_t codePointCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// What every result must satisfy, whatever came in.
void expectSafe(const std::string& in, const std::string& got) {
  SCOPED_TRACE(in.substr(0, 60));
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(isValidUTF8(got)) << got;
  for (unsigned char c : got) {
    EXPECT_FALSE(c < 0x20 || std::string_view("<>:\"|?*/\\").find(char(c)) != std::string_view::npos)
        << "forbidden byte " << int(c) << " in " << got;
  }
  EXPECT_NE(got.front(), '.') << got;
  EXPECT_NE(got.back(), '.') << got;
  EXPECT_NE(got.back(), ' ') << got;
  // Windows' reading: the part before the first dot, without its trailing blanks, names a device
  static const std::regex reserved("^(con|prn|aux|nul|conin\\$|conout\\$|(com|lpt)([0-9]|\xC2[\xB9\xB2\xB3])) *$",
                                   std::regex::icase);
  EXPECT_FALSE(std::regex_match(got.substr(0, std::min(got.find('.'), size_t(20))), reserved)) << got;
  for (size_t i = 0; i < got.size();) {
    char32_t c = nextUTF8(got, i);
    bool hidden = c == 0x7F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
                  c == 0x200E || c == 0x200F || c == 0x061C || c == 0xFEFF;
    EXPECT_FALSE(hidden) << "U+" << std::hex << uint32_t(c) << " in " << got;
  }
  EXPECT_LE(codePointCount(got), 200u) << got;
  EXPECT_LE(got.size(), 240u) << got;  // room for " (n)" under the 255-byte file-name limit
}

TEST(safeName, table) {
  const std::string s300 = repeat("a", 295) + ".jpeg";
  const std::string s250 = repeat("b", 250);
  struct {
    std::string in, want;
  } cases[] = {
      {"", "file"},
      {"...", "file"},
      {" . .. . ", "file"},
      {"\\", "file"},
      {"/", "file"},
      {"C:\\Users\\me\\Pictures\\a.jpg", "a.jpg"},
      {"DCIM/Camera/a.jpg", "a.jpg"},
      {"dir/", "file"},
      {"what?.txt", "what_.txt"},
      {"a\tb.txt", "a_b.txt"},
      {"a\nb", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"\x1f\x01x", "__x"},
      {"<>:\"|?*.txt", "_______.txt"},
      {".kivo_key", "kivo_key"},
      {".profile", "profile"},
      {"..hidden.txt", "hidden.txt"},
      {"notes. . ..  .", "notes"},
      {"  report.pdf  ", "report.pdf"},
      {"\xC2\xA0\xE3\x80\x80report.pdf\xE2\x80\x83", "report.pdf"},  // Unicode white space
      {"\tx", "_x"},  // a tab is replaced before trimming
      {"con", "_con"},
      {"CON.txt", "_CON.txt"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"com1", "_com1"},
      {"LPT9.log", "_LPT9.log"},
      {"aux.", "_aux"},
      {"prn ", "_prn"},
      {".con", "_con"},
      {"console.txt", "console.txt"},
      {"com10", "com10"},
      {"lpt", "lpt"},
      // every name Windows reserves, in each form: alone, with an extension, in any case, and
      // after Windows drops trailing dots and blanks, or the blanks before the extension
      {"CONIN$", "_CONIN$"},
      {"conout$.log", "_conout$.log"},
      {"Conin$ .txt", "_Conin$ .txt"},
      {"COM\xC2\xB9.txt", "_COM\xC2\xB9.txt"},
      {"lpt\xC2\xB2", "_lpt\xC2\xB2"},
      {"Lpt\xC2\xB3.a.b", "_Lpt\xC2\xB3.a.b"},
      {"com0", "_com0"},
      {"LPT0.x", "_LPT0.x"},
      {"con .txt", "_con .txt"},
      {"nul   .tar.gz", "_nul   .tar.gz"},
      {"aux . .", "_aux"},
      {"pRn.", "_pRn"},
      // near misses stay as they are
      {"com\xC2\xB9\xC2\xB9", "com\xC2\xB9\xC2\xB9"},
      {"com\xC2\xB4", "com\xC2\xB4"},  // an acute accent, not a superscript digit
      {"com\xE2\x81\xB4", "com\xE2\x81\xB4"},  // superscript four: Windows reserves only one to three
      {"conin", "conin"},
      {"conout$$", "conout$$"},
      {"con_.txt", "con_.txt"},
      {"a con.txt", "a con.txt"},
      {"xcon", "xcon"},
      {"caf\xC3\xA9 \xF0\x9F\x93\xB7.jpg", "caf\xC3\xA9 \xF0\x9F\x93\xB7.jpg"},
      {"a\xFF\xC3.txt", "a\xEF\xBF\xBD\xEF\xBF\xBD.txt"},  // stray bytes as the list would show them
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate is not UTF-8
      {s300, repeat("a", 195) + ".jpeg"},
      {s250, repeat("b", 200)},
      {repeat("c", 200), repeat("c", 200)},
      // the extension alone is too long: the name is cut as a whole, never to a dot-file
      {"x." + repeat("y", 300), "x." + repeat("y", 198)},
      {repeat("x", 50) + "." + repeat("y", 199), repeat("x", 50) + "." + repeat("y", 149)},
      {std::string(".") + repeat(" ", 210) + "." + repeat("y", 300), "file"},
      // a cut that would leave a device name keeps the "_" in front
      {"con" + repeat("z", 10) + "." + repeat("y", 196), "_co." + repeat("y", 196)},
      // multi-byte names are cut to fit Linux's 255-byte limit, keeping the extension
      {repeat("\xC3\xA9", 150) + ".jpg", repeat("\xC3\xA9", 118) + ".jpg"},
      {repeat("\xE4\xB8\xAD", 200), repeat("\xE4\xB8\xAD", 80)},
      // names that lie about themselves: bidirectional and other invisible format controls, DEL
      {"\xE2\x80\xAEtxt.exe", "_txt.exe"},                           // U+202E right-to-left override
      {"a\xE2\x80\xAA" "b\xE2\x80\xAB" "c\xE2\x80\xAC" "d\xE2\x80\xAD" "e", "a_b_c_d_e"},  // U+202A..202D
      {"\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9.txt", "_x_y_z_.txt"},  // U+2066..2069 isolates
      {"l\xE2\x80\x8Er\xE2\x80\x8F\xD8\x9C.txt", "l_r__.txt"},    // U+200E, U+200F, U+061C
      {"\xEF\xBB\xBF" "bom.txt", "_bom.txt"},                            // U+FEFF
      {"soft\xC2\xADhyphen\xE2\x80\x8Bzw", "soft_hyphen_zw"},       // U+00AD, U+200B
      {"tag\xF3\xA0\x80\x81\xF3\xA0\x81\xA1", "tag__"},          // U+E0001, U+E0061
      {"del\x7F.txt", "del_.txt"},
      {"exe.\xE2\x80\xAE", "exe._"},
      // the joiners stay: scripts and emoji sequences need them, and they reorder nothing
      {"\xDA\xA9\xD8\xA7\xE2\x80\x8C\xD8\xB1.txt", "\xDA\xA9\xD8\xA7\xE2\x80\x8C\xD8\xB1.txt"},  // U+200C
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB.png", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB.png"},  // U+200D
      {"caf\xC2\x85" "x", "caf\xC2\x85" "x"},  // a C1 control is not a format control: kept, as before
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    std::string got = safeName(c.in);
    EXPECT_EQ(got, c.want);
    expectSafe(c.in, got);
  }
}

TEST(safeName, longDeviceLikeNameDoesNotExhaustTheStack) {
  std::string got = safeName("con." + std::string(1 << 20, 'x'));
  EXPECT_EQ(got, "_con." + repeat("x", 195));
}

TEST(safeName, randomInputAlwaysGivesASafeName) {
  std::mt19937 rng(20240611);
  const std::string alphabet[] = {"a", ".", " ", "/", "\\", ":", "\t", std::string(1, '\0'), "\xFF",
                                  "\xC3\xA9", "\xE2\x80\x83", "con", "LPT4", "\xF0\x9F\x98\x80", "\xC2",
                                  "?", "x.y", "\x7F", "CONOUT$", "\xC2\xB2", "com", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xEF\xBB\xBF"};
  for (int i = 0; i < 3000; ++i) {
    std::string in;
    int len = std::uniform_int_distribution<int>(0, i % 10 == 0 ? 400 : 12)(rng);
    for (int k = 0; k < len; ++k) in += alphabet[rng() % std::size(alphabet)];
    expectSafe(in, safeName(in));
  }
}

TEST(extensionOf, lastDotOfLastComponent) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a.txt", ".txt"}, {"archive.tar.gz", ".gz"}, {"README", ""}, {"/d/x.d/README", ""},
      {"/d/.env", ".env"}, {"a.", "."},           {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extensionOf(c.in), c.want) << c.in;
}

class uniqueTest : public dataDirTest {};

TEST_F(uniqueTest, firstFreeCounterBeforeTheExtension) {
  makeDirs(file("x.d"));
  for (const char* taken : {"a.txt", "a (1).txt", "archive.tar.gz", "README", "x.d/README", "Photos"})
    spit(file(taken), "");
  makeDirs(file("Photos (1)"));  // a folder takes a name as much as a file does
  struct {
    std::string in, want;
  } cases[] = {
      {"free.txt", "free.txt"},
      {"a.txt", "a (2).txt"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"README", "README (1)"},
      {"x.d/README", "x.d/README (1)"},
      {"Photos", "Photos (2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(freePath(file(c.in)), file(c.want)) << c.in;
}

TEST_F(uniqueTest, aDanglingLinkTakesItsName) {
  if (!linksCanBeMade()) GTEST_SKIP() << "no symbolic links can be made here";
  makeLink("/nonexistent-target", file("dangling.jpg"));
  EXPECT_EQ(freePath(file("dangling.jpg")), file("dangling (1).jpg"));
}

TEST_F(uniqueTest, givesUpWhenTheStatusQueryKeepsFailing) {
  // Every candidate is too long for the file system: no answer is "does not exist".
  EXPECT_EQ(freePath(file(std::string(300, 'n') + ".txt")), "");
}

}  // namespace
