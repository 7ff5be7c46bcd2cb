// Self-update: versions, the feed, the verified download, and the program replacing itself.
#include "testutil.h"
#include "program/routes.h"

#include "base/globals.h"
#include "base/log.h"
#include "http/reply.h"
#include "api/update.h"
#include "version.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <mutex>

using namespace kivo;

namespace kivo {
// The program's feed base lives in a fixed 256-byte buffer, so every write below goes through
// snprintf, which stops at 255 characters and keeps the terminator.
extern char gFeedBase[256];
}

using namespace std::chrono_literals;

namespace {

const std::string kKey = "Ab3-_xYz9QwE";

// Returns the SHA-256 of data as 64 lowercase hex characters: EVP_Digest fills md with 32 bytes
// and sets len to 32, and each byte becomes two digits.
std::string sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

// Each char is cast to unsigned char before toupper, because a negative value other than EOF is
// undefined for it.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Expected verdicts of newer(candidate, current). "2.10.0" beats "2.9.9" because 10 > 9 as
// numbers, even though "1" sorts before "9" as text. A leading "v", an empty string and a negative
// part are never newer.
TEST(update, versionsCompareAsNumbers) {
  struct {
    const char* candidate;
    const char* current;
    bool newer;
  } rows[] = {
      {"2.10.0", "2.9.9", true}, {"2.3", "2.3.0", false},  {"2.3.0.1", "2.3.0", false}, {"3", "2.3.0", true},
      {"v3.0.0", "2.3.0", false}, {"2.3.1", "2.3.0", true}, {"2.3.0", "2.3.1", false},   {"", "0.0.0", false},
      {"2.4.x", "2.3.9", true},   {"2..1", "2.0.0", true},   {"-1.0.0", "0.0.0", false},
  };
  // The message names both strings, so a failing row can be told apart from the others.
  for (auto const& r : rows) EXPECT_EQ(newer(r.candidate, r.current), r.newer) << r.candidate << " vs " << r.current;
}

// Keys match in any letter case ("VERSION", "ExeSha256"), the unknown "extra" is skipped, and text
// after the first JSON value is ignored.
TEST(update, decodesTheFirstValueOfTheFeed) {
  release r;
  ASSERT_TRUE(decodeRelease(R"({"VERSION":"2.4.0","Notes":"n","exe":"http://x/k","ExeSha256":"AB","apkCode":7,)"
                            R"("extra":[1,2]} and then some text)",
                            &r));
  EXPECT_EQ(r.Version, "2.4.0");
  EXPECT_EQ(r.Notes, "n");
  EXPECT_EQ(r.Exe, "http://x/k");
  EXPECT_EQ(r.ExeSHA256, "AB");
  EXPECT_EQ(r.ApkCode, 7);
  // the later of two spellings of one key wins, as the feed lists them
  ASSERT_TRUE(decodeRelease(R"({"version":"1","Version":"2"})", &r));
  EXPECT_EQ(r.Version, "2");

  // Each of these is refused: empty text, a non-object, a number where a string belongs, a
  // fractional apkCode, and an unterminated string.
  for (const char* bad : {"", "[1]", "\"2.4.0\"", "null", "{\"version\":2}", "{\"apkCode\":1.5}", "{\"version\":\"2"})
    EXPECT_FALSE(decodeRelease(bad, &r)) << bad;

  std::string value = R"({"version":"9.9.9"})";
  // 70000 trailing spaces still decode because the object itself closes within the first 64 KiB.
  // The 70000-character notes push the closing brace past that limit, so the same feed is refused.
  EXPECT_TRUE(decodeRelease(value + std::string(70000, ' '), &r));  // ends within 64 KiB
  std::string padded = R"({"version":"9.9.9","notes":")" + std::string(70000, 'x') + "\"}";
  EXPECT_FALSE(decodeRelease(padded, &r));
}

// A feed and download server on 127.0.0.1: "/latest.json" answers the feed text, "/kivo-next" the
// new program, "/gone" 404, "/slow" waits until released, "/cut" promises more than it sends.
struct feedSite {
  // mu guards every field. The handler holds it for a whole request, and cv.wait_for in "/slow"
  // releases it while waiting.
  std::mutex mu;
  std::condition_variable cv;
  std::string feed;
  std::string exe;
  // The raw query of the latest "/latest.json" request, checked as "v=<version>".
  std::string lastFeedQuery;
  // Counts requests to "/kivo-next" and "/slow"; "/cut" is not counted.
  int downloads = 0;
  bool released = false;
};
// feedHandler is a plain function, so it reaches the fixture's site through this pointer. prepare
// sets it and TearDown clears it.
feedSite* gSite = nullptr;

void feedHandler(request& r, response& w) {
  feedSite& s = *gSite;
  std::unique_lock<std::mutex> lk(s.mu);
  if (r.path == "/latest.json") {
    s.lastFeedQuery = r.rawQuery;
    writeBody(w, s.feed);
  } else if (r.path == "/kivo-next") {
    ++s.downloads;
    writeBody(w, s.exe);
  } else if (r.path == "/slow") {
    ++s.downloads;
    // Blocks for up to 20 s or until released, then answers 404, so the apply ends with "download
    // failed (404)".
    s.cv.wait_for(lk, 20s, [&] { return s.released; });
    w.status = 404;
    writeBody(w, "gone");
  } else if (r.path == "/cut") {
    // Promises 1000000 bytes but sends and flushes only 1000, so the client sees a cut body.
    setHeader(w, "Content-Length", "1000000");
    writeBody(w, std::string(1000, 'x'));
    flushBody(w);
  } else {
    httpError(w, 404, "404 page not found");
  }
}

// The exact bodies that apply answers when it starts nothing and when a download is under way.
json idleState() { return json{{"state", "idle"}}; }
json downloadingState() { return json{{"state", "downloading"}}; }

class updateTest : public routesServerTest {
 protected:
  updateTest() : routesServerTest(kKey) {}
  void prepare() override {
    gSite = &site;
    // Clears any offer or error left by an earlier test.
    resetUpdateState();
    feedSrv = std::make_unique<testServer>(feedHandler);
    base = "http://127.0.0.1:" + std::to_string(feedSrv->port);
    // Keeps the feed base built into the program. TearDown restores it, and the self-replacement
    // tests search the binary for it.
    savedFeed = gFeedBase;
    snprintf(gFeedBase, sizeof gFeedBase, "%s", base.c_str());
    exe = dir + "/kivo";
    spit(exe, "the running program");
    // The update code treats this file as the running program, so each test can check that it kept
    // "the running program".
    setUpdateExePath(exe);
  }
  // "/slow" is released first, otherwise its handler could hold the feed server's shutdown for up
  // to 20 s. Then both servers stop, and the program path and feed base are restored before the
  // base TearDown.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lk(site.mu);
      site.released = true;
    }
    site.cv.notify_all();
    srv.reset();
    feedSrv.reset();
    setUpdateExePath("");
    snprintf(gFeedBase, sizeof gFeedBase, "%s", savedFeed.c_str());
    gSite = nullptr;
    routesServerTest::TearDown();
  }
  // Writes the feed under the lock. An empty digest is never accepted for a download, as the third
  // row of failedDownloadsSayWhyAndLeaveNoFile expects.
  void publish(const std::string& version, const std::string& path, const std::string& digest) {
    std::lock_guard<std::mutex> lk(site.mu);
    site.feed = json{{"version", version}, {"notes", "Faster"}, {"exe", base + path}, {"exeSha256", digest}}.dump();
  }
  json state() { return json::parse(call(srv->port, "GET", "/api/update?k=" + kKey).body); }
  json apply() { return json::parse(call(srv->port, "POST", "/api/update/apply?k=" + kKey).body); }
  // Waits (bounded) for the apply task to leave "downloading".
  json settled() {
    json s;
    waitUntil(20s, [&] { return (s = state())["state"] != "downloading"; });
    return s;
  }
  feedSite site;
  std::unique_ptr<testServer> feedSrv;
  std::string base, savedFeed, exe;
};

TEST_F(updateTest, nothingToInstall) {
  EXPECT_EQ(state(), (json{{"current", kVersion}, {"state", "idle"}, {"error", ""}}));
  EXPECT_EQ(apply(), idleState());

  publish(kVersion, "/kivo-next", "");
  checkUpdate();
  // A check sends the running version as the query.
  EXPECT_EQ(site.lastFeedQuery, std::string("v=") + kVersion);
  EXPECT_FALSE(state().contains("available"));
  EXPECT_EQ(apply(), idleState());
  EXPECT_EQ(site.downloads, 0);
}

TEST_F(updateTest, aNewerReleaseIsOfferedAndABadFeedKeepsIt) {
  publish("2.4.0", "/kivo-next", "");
  checkUpdate();
  json s = state();
  EXPECT_EQ(s["available"], true);
  EXPECT_EQ(s["version"], "2.4.0");
  EXPECT_EQ(s["notes"], "Faster");

  // An oversized feed and a truncated one both fail to decode, so the earlier offer of 2.4.0
  // stays.
  for (std::string bad : {R"({"version":"9.0.0","notes":")" + std::string(70000, 'x') + "\"}", std::string("{\"v")}) {
    {
      std::lock_guard<std::mutex> lk(site.mu);
      site.feed = bad;
    }
    checkUpdate();
    EXPECT_EQ(state()["version"], "2.4.0");
  }
  // a feed that is gone altogether changes nothing either
  snprintf(gFeedBase, sizeof gFeedBase, "%s", (base + "/nowhere").c_str());
  checkUpdate();
  EXPECT_EQ(state()["version"], "2.4.0");
}

// What the update card shows: when the feed last answered, and why the latest check failed.
TEST_F(updateTest, checksSayWhenAndWhyNot) {
  EXPECT_FALSE(state().contains("checked")) << "never checked";
  struct {
    const char* what;
    std::string feedBase;
    std::string feed;
    std::string checkError;  // "" for a check that worked
    bool available;
  } cases[] = {
      {"unreachable", "http://127.0.0.1:9", "", "the update server can't be reached (are you online?)", false},
      {"current", base, json{{"version", kVersion}}.dump(), "", false},
      {"newer", base, json{{"version", "9.0.0"}, {"notes", "Faster"}}.dump(), "", true},
      {"gone", base + "/nowhere", "", "the update server answered 404", true},
      {"garbled", base, "{\"v", "the update server's answer can't be read", true},
  };
  // Holds "checked" from the last case that worked. For example, "newer" sets it, and then "gone"
  // and "garbled" must report that same time.
  long long lastChecked = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    snprintf(gFeedBase, sizeof gFeedBase, "%s", c.feedBase.c_str());
    {
      std::lock_guard<std::mutex> lk(site.mu);
      site.feed = c.feed;
    }
    long long before = time(nullptr);
    json s = json::parse(call(srv->port, "POST", "/api/update/check?k=" + kKey).body);
    EXPECT_EQ(s.value("checkError", ""), c.checkError);
    EXPECT_EQ(s.value("available", false), c.available) << "a failed check keeps what an earlier one found";
    if (c.checkError.empty()) {
      EXPECT_GE(s.value("checked", 0LL), before);
      lastChecked = s.value("checked", 0LL);
    } else {
      EXPECT_EQ(s.value("checked", 0LL), lastChecked) << "the time of the last check that worked";
    }
  }
  // With the phone flag set, the check is refused with 403.
  EXPECT_EQ(call(srv->port, "POST", "/api/update/check?k=" + kKey, "", {}, true).status, 403) << "the laptop's alone";
}

TEST_F(updateTest, failedDownloadsSayWhyAndLeaveNoFile) {
  struct {
    std::string path;
    std::string digest;
    std::string error;
  } rows[] = {
      {"/gone", "", "download failed (404)"},
      {"/kivo-next", sha256Hex("something else"), "the download was damaged, try again"},
      {"/kivo-next", "", "the download was damaged, try again"},
      {"/cut", "", "download interrupted"},
  };
  site.exe = "the new program";
  // Logging into dir lets the final check find the "update failed" line.
  openLogs(dir);
  for (auto const& row : rows) {
    SCOPED_TRACE(row.path + " " + row.error);
    publish("2.4.0", row.path, row.digest);
    checkUpdate();
    EXPECT_EQ(apply(), downloadingState());
    json s = settled();
    EXPECT_EQ(s["state"], "error");
    EXPECT_EQ(s["error"], row.error);
    // The download's file next to the program must be gone after every failure.
    EXPECT_NE(access((exe + ".update").c_str(), F_OK), 0);
    EXPECT_EQ(slurp(exe), "the running program");
  }
  EXPECT_NE(slurp(dir + "/.kivo.log").find("update failed: download failed (404)"), std::string::npos);
}

TEST_F(updateTest, offlineAndUnwritableFolder) {
  publish("2.4.0", "/kivo-next", sha256Hex("x"));
  checkUpdate();
  release rel;
  rel.Version = "2.4.0";
  rel.Exe = "http://127.0.0.1:1/kivo-next";
  // applyUpdate is called directly and returns its error text. Nothing listens on port 1 of
  // 127.0.0.1.
  EXPECT_EQ(applyUpdate(rel), "couldn't download the update (are you online?)");
  rel.Exe = base + "/kivo-next";
  // The download would succeed, but the folder for the program does not exist, so writing fails
  // first.
  setUpdateExePath(dir + "/no-such-folder/kivo");
  EXPECT_EQ(applyUpdate(rel), "can't write next to kivo");
}

// Where a package manager owns the program, the banner links the release's package: nothing is
// downloaded or swapped, and "Update now" hands the package's address to the browser.
TEST_F(updateTest, aPackagedProgramLinksItsPackageAndSwapsNothing) {
  std::string bin = dir + "/bin", opened = dir + "/opened";
  mkdir(bin.c_str(), 0755);
  // This dpkg-query exits 0 and names a package only when its second argument is exe. Any other
  // path reports no match, so only exe counts as owned.
  spit(bin + "/dpkg-query", "#!/bin/sh\n[ \"$2\" = '" + exe + "' ] && echo \"kivo: $2\" && exit 0\n"
                            "echo \"dpkg-query: no path found matching pattern $2\" >&2\nexit 1\n");
  // xdg-open appends the address it was given to opened, one per line.
  spit(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n");
  chmod((bin + "/dpkg-query").c_str(), 0755);
  chmod((bin + "/xdg-open").c_str(), 0755);
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  // The scripts' folder goes first on PATH. restore puts the old value back even if an assertion
  // returns early.
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  struct restore {
    std::string path;
    ~restore() { setenv("PATH", path.c_str(), 1); }
  } restorePath{path};

  site.exe = "the new program";
  auto feedWith = [&](const std::string& deb) {
    {
      std::lock_guard<std::mutex> lk(site.mu);
      site.feed = json{{"version", "2.4.0"}, {"notes", "Faster"}, {"exe", base + "/kivo-next"},
                       {"exeSha256", sha256Hex(site.exe)}, {"deb", deb}}.dump();
    }
    checkUpdate();
  };
  // Even before any feed, the owned program path already makes the state report "managed".
  EXPECT_EQ(state(), (json{{"current", kVersion}, {"state", "idle"}, {"error", ""}, {"managed", true}}));

  std::string deb = base + "/kivo_2.4.0_amd64.deb";
  feedWith(deb);
  json s = state();
  EXPECT_EQ(s["managed"], true);
  EXPECT_EQ(s["available"], true);
  EXPECT_EQ(s["version"], "2.4.0");
  EXPECT_EQ(s["package"], deb);
  EXPECT_EQ(apply(), idleState());
  // The opener runs on its own, so the test waits for it to write.
  waitUntil(10s, [&] { return !slurp(opened).empty(); });
  EXPECT_EQ(slurp(opened), deb + "\n");

  // the feed is not trusted to name anything but a web address for the browser
  feedWith("file:///etc/passwd");
  s = state();
  EXPECT_EQ(s["available"], true);
  EXPECT_FALSE(s.contains("package"));
  EXPECT_EQ(apply(), idleState());

  // the opener is started before apply answers, and the stand-in writes as soon as it runs
  constexpr auto kOpenerWrites = 200ms;
  // After the opener has had time to write, opened must still hold only the first address.
  std::this_thread::sleep_for(kOpenerWrites);
  EXPECT_EQ(slurp(opened), deb + "\n");
  // A managed program never fetches the executable and never touches the program file.
  EXPECT_EQ(site.downloads, 0);
  EXPECT_EQ(slurp(exe), "the running program");
  EXPECT_NE(access((exe + ".update").c_str(), F_OK), 0);

  // a copy of the program that no package lists is its own to replace
  std::string other = dir + "/copy/kivo";
  mkdir((dir + "/copy").c_str(), 0755);
  spit(other, "a copy");
  setUpdateExePath(other);
  s = state();
  EXPECT_FALSE(s.contains("managed"));
  EXPECT_FALSE(s.contains("package"));
}

TEST_F(updateTest, aSecondApplyWhileDownloadingStartsNothing) {
  publish("2.4.0", "/slow", "");
  checkUpdate();
  EXPECT_EQ(apply(), downloadingState());
  // Waits until the feed server has seen the first download. The second apply must then report
  // "downloading" without starting another request.
  waitUntil(10s, [&] {
    std::lock_guard<std::mutex> lk(site.mu);
    return site.downloads == 1;
  });
  EXPECT_EQ(apply(), downloadingState());
  EXPECT_EQ(state()["state"], "downloading");
  {
    std::lock_guard<std::mutex> lk(site.mu);
    site.released = true;
  }
  site.cv.notify_all();
  EXPECT_EQ(settled()["error"], "download failed (404)");
  EXPECT_EQ(site.downloads, 1);
}

// ---- the built program replacing itself ----

// A copy of the program with some of its bytes replaced; every occurrence must be found.
std::string patched(std::string bin, const std::string& from, const std::string& to, int* count) {
  *count = 0;
  // Each match is overwritten in place with to.size() bytes, so the binary keeps its length and
  // offsets. The search resumes after the written bytes, so they are never matched again.
  for (size_t at = bin.find(from); at != std::string::npos; at = bin.find(from, at + to.size())) {
    bin.replace(at, to.size(), to);
    ++*count;
  }
  return bin;
}

std::string feedBaseIn(const std::string& bin, const std::string& builtIn, const std::string& url) {
  int n = 0;
  // Matching the terminator as well means only the whole built-in string matches. For example, a
  // 30-character value makes def 31 bytes, and a 22-character url gets 9 NULs so that to is also
  // 31 bytes.
  std::string def = builtIn + '\0';
  std::string to = url + std::string(def.size() > url.size() ? def.size() - url.size() : 0, '\0');
  std::string out = patched(bin, def, to, &n);
  // The built-in value must occur exactly once in the binary.
  EXPECT_EQ(n, 1);
  return out;
}

// The pids of running programs started from path, with their command lines.
std::vector<std::pair<pid_t, std::string>> runningFrom(const std::string& path) {
  std::vector<std::pair<pid_t, std::string>> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // atoi gives 0 for names such as "self", which are skipped.
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    char buf[4096];
    // readlink does not terminate buf, so its returned length is used instead.
    ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != path) continue;
    std::string cmd = slurp("/proc/" + std::string(e->d_name) + "/cmdline");
    for (auto& c : cmd)
      if (c == '\0') c = ' ';
    out.emplace_back(pid, cmd);
  }
  closedir(d);
  return out;
}

// A version newer than the running program's and as long, so that it can take its place in the
// program's bytes: the last digit that can go up does.
std::string newerOfTheSameLength(std::string version) {
  for (size_t i = version.size(); i-- > 0;) {
    if (version[i] >= '0' && version[i] < '9') {
      ++version[i];
      return version;
    }
  }
  return "";
}

json kivoGet(const std::string& key, const std::string& path) {
  // A bare connection probe comes first, so nothing is asked while the copy is not listening. A
  // failed connection or an unparsable body returns null, which the callers' waits treat as not
  // ready.
  int fd = connectTo(kPort);
  if (fd < 0) return json();
  close(fd);
  reply r = call(kPort, "GET", path + "?k=" + key);
  json v = json::parse(r.body, nullptr, false);
  return v.is_discarded() ? json() : v;
}

// Starts the copy of the program at exe headless, with its data in data.
pid_t startCopy(const std::string& exe, const std::string& data) {
  pid_t pid = fork();
  if (pid == 0) {
    // The child's standard streams go to /dev/null, and KIVO_DIR gives it its data folder. BROWSER
    // is "true" and the display variables are removed.
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 0);
    dup2(nul, 1);
    dup2(nul, 2);
    setenv("KIVO_DIR", data.c_str(), 1);
    setenv("BROWSER", "true", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit leaves the test process's exit handlers alone in the
    // child.
    _exit(127);
  }
  return pid;
}

// Waits for the started copy to offer a release (the feed is read 5 s after start): its state then,
// and its key in key.
json offered(const std::string& data, std::string* key) {
  json s;
  // The key file may appear late, and its trailing whitespace is trimmed. Polling goes on for up
  // to 30 s until the state contains "available".
  waitUntil(30s, [&] {
    if (key->empty()) {
      std::string k = slurp(data + "/.kivo_key");
      while (!k.empty() && isspace(static_cast<unsigned char>(k.back()))) k.pop_back();
      *key = k;
    }
    if (!key->empty()) s = kivoGet(*key, "/api/update");
    return s.is_object() && s.contains("available");
  });
  return s;
}

// On scope exit, kills the first copy if it is still running and any process started from
// app/kivo, which covers the program the update restarted.
struct stopCopies {
  pid_t first;
  std::string app;
  ~stopCopies() {
    // waitpid with WNOHANG returns 0 only while the child still runs, and only then is it killed
    // and reaped.
    if (first > 0 && waitpid(first, nullptr, WNOHANG) == 0) kill(first, SIGKILL), waitpid(first, nullptr, 0);
    for (auto& [p, cmd] : runningFrom(app + "/kivo")) kill(p, SIGKILL);
  }
};

TEST_F(updateTest, theProgramReplacesItselfAndServesAgain) {
  std::string app = dir + "/app";
  std::string data = dir + "/data";
  mkdir(app.c_str(), 0755);
  mkdir(data.c_str(), 0755);
  std::string original = slurp(KIVO_BINARY);
  ASSERT_FALSE(original.empty());
  // savedFeed is the built-in base saved before prepare overwrote gFeedBase.
  std::string first = feedBaseIn(original, savedFeed, base);
  const std::string current = kVersion, newer = newerOfTheSameLength(current);
  ASSERT_FALSE(newer.empty()) << current;
  int versions = 0;
  // Every NUL-terminated copy of the version text is replaced. Both versions have the same length,
  // so the bytes stay in place.
  std::string next = patched(first, current + '\0', newer + '\0', &versions);
  ASSERT_GT(versions, 0);
  spit(app + "/kivo", first);
  chmod((app + "/kivo").c_str(), 0755);
  spit(app + "/kivo.old", "left by an earlier update");
  {
    std::lock_guard<std::mutex> lk(site.mu);
    site.exe = next;
  }
  // The digest is published in uppercase, so the update goes ahead only if the comparison ignores
  // letter case.
  publish(newer, "/kivo-next", upper(sha256Hex(next)));

  pid_t pid = startCopy(app + "/kivo", data);
  ASSERT_GT(pid, 0);
  stopCopies guardProcs{pid, app};

  std::string key;
  json s = offered(data, &key);
  ASSERT_EQ(s["version"], newer) << s.dump();
  EXPECT_EQ(s["current"], current);
  EXPECT_NE(access((app + "/kivo.old").c_str(), F_OK), 0) << "start-up removes what an earlier update left";

  // The started copy serves on kPort, not on the fixture's server port.
  reply r = call(kPort, "POST", "/api/update/apply?k=" + key);
  EXPECT_EQ(json::parse(r.body), downloadingState());

  int st = -1;
  // The first copy must exit with 0 once it hands over to the new program.
  waitUntil(20s, [&] { return waitpid(pid, &st, WNOHANG) != 0; });
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // The first copy is already reaped, so the guard must not wait for it again.
  guardProcs.first = -1;

  s = json();
  waitUntil(30s, [&] {
    s = kivoGet(key, "/api/update");
    return s.is_object() && s["current"] == newer;
  });
  EXPECT_EQ(s["current"], newer) << s.dump();
  EXPECT_FALSE(s.contains("available"));
  EXPECT_EQ(slurp(app + "/kivo"), next);
  EXPECT_NE(access((app + "/kivo.update").c_str(), F_OK), 0);
  EXPECT_NE(access((app + "/kivo.old").c_str(), F_OK), 0) << "the new program removes the one it replaced";
  auto procs = runningFrom(app + "/kivo");
  ASSERT_EQ(procs.size(), 1u);
  // The new program is the only one running from that path, and it was started with
  // "--after-update".
  EXPECT_EQ(procs[0].second, app + "/kivo --after-update ");
  EXPECT_NE(slurp(data + "/.kivo.log").find("Kivo " + newer + " started"), std::string::npos);

  call(kPort, "POST", "/api/quit?k=" + key);
  // Quitting leaves no process running from app/kivo.
  waitUntil(10s, [&] { return runningFrom(app + "/kivo").empty(); });
  EXPECT_TRUE(runningFrom(app + "/kivo").empty());
}

// A release whose executable is what the feed says but no program at all (as a new program that
// the system refuses to start looks to the old one): the old program is put back, byte for byte,
// keeps serving, and says why.
TEST_F(updateTest, aNewProgramThatCannotStartIsPutBackAndTheOldOneServes) {
  std::string app = dir + "/app";
  std::string data = dir + "/data";
  mkdir(app.c_str(), 0755);
  mkdir(data.c_str(), 0755);
  std::string first = feedBaseIn(slurp(KIVO_BINARY), savedFeed, base);
  // An empty result would mean the program could not be read.
  ASSERT_FALSE(first.empty());
  const std::string newer = newerOfTheSameLength(kVersion);
  const std::string notAProgram = "not a program, but what the feed describes\n";
  spit(app + "/kivo", first);
  chmod((app + "/kivo").c_str(), 0755);
  {
    std::lock_guard<std::mutex> lk(site.mu);
    site.exe = notAProgram;
  }
  // The digest matches, so the download passes its check and the failure comes only when the new
  // program is started.
  publish(newer, "/kivo-next", sha256Hex(notAProgram));

  pid_t pid = startCopy(app + "/kivo", data);
  ASSERT_GT(pid, 0);
  stopCopies guardProcs{pid, app};
  std::string key;
  ASSERT_EQ(offered(data, &key)["version"], newer);

  reply r = call(kPort, "POST", "/api/update/apply?k=" + key);
  EXPECT_EQ(json::parse(r.body), downloadingState());
  json s;
  waitUntil(30s, [&] {
    s = kivoGet(key, "/api/update");
    return s.is_object() && s["state"] == "error";
  });
  ASSERT_EQ(s["state"], "error") << s.dump();
  std::string why = s["error"];
  // rfind at position 0 returning 0 means the text starts with this prefix.
  EXPECT_EQ(why.rfind("the new version couldn't start (", 0), 0u) << why;
  EXPECT_TRUE(why.ends_with("), so this one was put back")) << why;
  EXPECT_EQ(s["current"], kVersion) << "the old program answers";
  // The first copy is still running.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the old program ended";
  // The program file holds exactly the bytes that were in place before the update.
  EXPECT_EQ(slurp(app + "/kivo"), first) << "the program in place is not the old one";
  EXPECT_NE(access((app + "/kivo.update").c_str(), F_OK), 0);
  EXPECT_NE(access((app + "/kivo.old").c_str(), F_OK), 0);
  EXPECT_NE(slurp(data + "/.kivo.log").find("update failed: the new version couldn't start"), std::string::npos);

  call(kPort, "POST", "/api/quit?k=" + key);
  int st = -1;
  waitUntil(10s, [&] { return waitpid(pid, &st, WNOHANG) != 0; });
  // The copy was reaped here, so the guard skips it.
  guardProcs.first = -1;
}

}  // namespace
