// The log: its stamp, its file, and lines that stay whole.
#include "base/log.h"
#include "testutil.h"

#include <filesystem>
#include <cstdlib>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace kivo;

namespace {

// The search resumes one byte past each match, so overlaps count: "aa" occurs twice in "aaa".
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(logStamp, fourDigitYearThenTwoDigitFieldsInLocalTime) {
  keptEnv tz{"TZ"};
  // A POSIX zone string with the sign inverted means UTC+5:30. 1700000000 is 22:13:20 UTC on the
  // 14th, which is 03:43:20 on the 15th here; 946684800 is midnight UTC on 2000-01-01, and five
  // hours later is 10:30 local.
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  EXPECT_EQ(logStamp(1700000000), "2023/11/15 03:43:20");
  EXPECT_EQ(logStamp(946684800 + 3600 * 5), "2000/01/01 10:30:00");
  tz.restore();
  tzset();
}

TEST_F(dataDirTest, logLinesGoToTheLogFileOneLineEach) {
  // With umask 022, the 0644 checked below is what openLogs asks for, not something narrowed
  // further by the umask.
  mode_t oldMask = umask(022);
  ASSERT_TRUE(openLogs(dir));
  umask(oldMask);
  logLine("phone paired from %s", "192.168.1.4:50312");
  // A message that already ends in a line feed gets none added, and an empty one still makes a
  // stamped line.
  logLine("already ends in a line feed\n");
  logLine("%s", "");
  std::string text = slurp(file(".kivo.log"));
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  std::regex want("^" + stamp + "phone paired from 192\\.168\\.1\\.4:50312\n" + stamp +
                  "already ends in a line feed\n" + stamp + "\n$");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  // openLogs also creates the crash log, with the same mode.
  for (const char* name : {".kivo.log", ".crash.log"}) {
    struct stat st{};
    ASSERT_EQ(stat(file(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
}

TEST_F(dataDirTest, logAppendsToAnExistingFile) {
  spit(file(".kivo.log"), "earlier line\n");
  ASSERT_TRUE(openLogs(dir));
  logLine("later");
  std::string text = slurp(file(".kivo.log"));
  // The earlier line stays at the start, and the new line is written once after it.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
  EXPECT_EQ(occurrences(text, "later\n"), 1) << text;
}

TEST_F(dataDirTest, unopenableLogSetsNoCrashLog) {
  // A failed open returns false and does not create the missing folder.
  EXPECT_FALSE(openLogs(dir + "/missing"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

TEST_F(dataDirTest, concurrentLinesNeverInterleave) {
  ASSERT_TRUE(openLogs(dir));
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) logLine("thread %d %s", t, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(slurp(file(".kivo.log")));
  // Six threads with 50 lines each make 300 lines of 3000 x's; any interleaving breaks a line's
  // match or the count.
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread \d x{3000})");
  int n = 0;
  for (std::string l; std::getline(in, l); ++n) {
    ASSERT_TRUE(std::regex_match(l, line)) << l.substr(0, 80);
  }
  EXPECT_EQ(n, 300);
}

}  // namespace
