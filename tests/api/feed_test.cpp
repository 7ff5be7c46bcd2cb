// The release feed as a release publishes it, and the addresses of its files.
#include "api/feed.h"
#include "api/update.h"
#include "base/jsonfile.h"

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// What a release publishes is what the program reads: the same keys, whatever the notes hold.
TEST(feed, thePublishedFeedReadsBackAsPublished) {
  std::string exeDigest(64, 'a'), debDigest(64, 'b');
  std::string text = releaseFeed("2.4.0", "Faster <b>folders</b> & \"quotes\"",
                                 {{"exe", "https://h/kivo-2.4.0", exeDigest, 123},
                                  {"deb", "https://h/kivo_2.4.0_amd64.deb", debDigest, 4567}});
  release r;
  ASSERT_TRUE(decodeRelease(text, &r)) << text;
  EXPECT_EQ(r.Version, "2.4.0");
  EXPECT_EQ(r.Notes, "Faster <b>folders</b> & \"quotes\"");
  EXPECT_EQ(r.Exe, "https://h/kivo-2.4.0");
  EXPECT_EQ(r.ExeSHA256, exeDigest);
  EXPECT_EQ(r.Deb, "https://h/kivo_2.4.0_amd64.deb");
  json v = json::parse(text);
  EXPECT_EQ(v["exeSize"], 123);
  EXPECT_EQ(v["debSize"], 4567);
  EXPECT_EQ(v["debSha256"], debDigest);
  EXPECT_EQ(text.find('<'), std::string::npos) << "written as every JSON text of the program";

  struct {
    const char* base;
    const char* name;
    const char* url;
  } rows[] = {
      {"https://h/rel", "kivo_2.4.0_amd64.deb", "https://h/rel/kivo_2.4.0_amd64.deb"},
      {"https://h/rel//", "Kivo-2.4.0.exe", "https://h/rel/Kivo-2.4.0.exe"},
      {"http://127.0.0.1:9", "a b#?%/\xc3\xa9", "http://127.0.0.1:9/a%20b%23%3F%25%2F%C3%A9"},
  };
  for (auto const& row : rows) EXPECT_EQ(releaseURL(row.base, row.name), row.url) << row.name;
}

// A name is one segment of a release address; a path of the data folder keeps its slashes. Every
// byte outside letters, digits and "-._~" is encoded, as two upper-case hexadecimal digits, whatever
// its value.
TEST(feed, percentEncodingKeepsOnlyTheUnreservedAndWhenAskedTheSlash) {
  struct {
    std::string text;
    bool keepSlash;
    const char* encoded;
  } rows[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a/b c", false, "a%2Fb%20c"},
      {"Trip \xc3\xa9/sub/b.bin", true, "Trip%20%C3%A9/sub/b.bin"},
      {"../a?b#c&d=e+f%", true, "../a%3Fb%23c%26d%3De%2Bf%25"},
      {std::string("\x00\x7f\xff", 3), true, "%00%7F%FF"},
      {"", true, ""},
  };
  for (auto const& row : rows) EXPECT_EQ(percentEncode(row.text, row.keepSlash ? "/" : ""), row.encoded) << row.encoded;
}

}  // namespace
