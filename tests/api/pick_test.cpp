// "/api/pick" and "/api/pickfolder" without a window: the native dialog has no owner, so the
// helper dialog runs, here a stand-in zenity on PATH that answers as each case needs. And the file
// manager's entry points as the program installs them for itself.
#include "sendtoinstall.h"
#include "testutil.h"

#include "base/globals.h"
#include "base/log.h"
#include "http/reply.h"
#include "api/optimise.h"
#include "api/pick.h"
#include "api/sendto.h"
#include "api/update.h"
#include "stores/push.h"
#include "stores/shared.h"
#include "base/jsonfile.h"

#include <sys/stat.h>

#include <cstdlib>

using namespace kivo;

namespace {

// The server is built with this key, and post() below appends it as k to every route, so each call
// is let through.
const std::string kKey = "Pick-Key-123";
// One name with a space and one with bytes outside ASCII, so the tests see that names come back
// from the routes byte for byte.
const std::string kPhoto = "my photo.jpg";
const std::string kNonASCII = "J\xc3\xb6rg \xe6\x97\xa5\xe6\x9c\xac.txt";

class pickTest : public routesServerTest {
 protected:
  pickTest() : routesServerTest(kKey) {}
  void prepare() override {
    resetSharedTables();
    resetPush();
    ASSERT_TRUE(openLogs(dir));
    home = dir + "/home";
    bin = dir + "/bin";
    for (auto d : {home, home + "/Downloads", bin}) mkdir(d.c_str(), 0755);
    spit(bin + "/zenity", "#!/bin/sh\nz='" + shQuote(dir) + "/z'\n"
                          "printf '%s\\n' \"$@\" > \"$z.args\"\n"
                          "[ -f \"$z.out\" ] && cat \"$z.out\"\n"
                          "exit \"$(cat \"$z.rc\" 2>/dev/null || echo 0)\"\n");
    chmod((bin + "/zenity").c_str(), 0755);
    // bin goes first, so this zenity is found before any real one; saved.was gives the PATH from
    // before the test, or the fallback when it had none.
    setenv("PATH", (bin + ":" + saved.was("PATH", "/usr/bin:/bin")).c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    // A display must be set for the helper to run at all; without it the route logs "no display"
    // instead, as one case of nothingChosenAnswersNull checks.
    setenv("DISPLAY", ":99", 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  // The server is stopped before the kept variables are put back.
  void TearDown() override {
    srv.reset();
    saved.restore();
    routesServerTest::TearDown();
  }
  // What the stand-in dialog prints and its exit status.
  void answer(const std::string& out, int rc) {
    spit(file("z.out"), out);
    spit(file("z.rc"), std::to_string(rc));
  }
  std::string downloads(const std::string& name) {
    std::string p = home + "/Downloads/" + name;
    spit(p, "data of " + name);
    return p;
  }
  // A status other than 200 or a wrong Content-Type fails the test but still returns. Parsing with
  // exceptions off turns a body that is not JSON into a discarded value, which fails the
  // comparison rather than aborting the test.
  json post(const std::string& route) {
    reply r = call(srv->port, "POST", route + "?k=" + kKey);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.head("Content-Type"), "application/json");
    return json::parse(r.body, nullptr, false);
  }
  // openLogs(dir) in prepare() sends the log to this file.
  std::string log() { return slurp(file(".kivo.log")); }
  std::string zenityArgs() { return slurp(file("z.args")); }

  // These four are changed by prepare() and the cases, and TearDown restores all of them.
  keptEnv saved{"PATH", "HOME", "DISPLAY", "WAYLAND_DISPLAY"};
  std::string home, bin;
};

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

TEST_F(pickTest, chosenFilesAreSharedWithPushNumbers) {
  std::string a = downloads(kPhoto), b = downloads(kNonASCII);
  answer(a + "\r\n" + b + "\n", 0);
  json names = post("/api/pick");
  EXPECT_EQ(names, json({kPhoto, kNonASCII}));
  EXPECT_EQ(pushOf(kPhoto), 1);
  EXPECT_EQ(pushOf(kNonASCII), 2);
  std::string path;
  ASSERT_TRUE(sharedLookup(kNonASCII, &path));
  EXPECT_EQ(path, b);
  EXPECT_TRUE(contains(log(), "file dialog failed: no window to own the dialog")) << log();
  // Every argument is printed on its own line. The separator's value is itself a newline, which is
  // why "--separator=" is followed by two of them.
  EXPECT_EQ(zenityArgs(), "--file-selection\n--multiple\n--separator=\n\n--title=Choose files to send to your phone\n"
                          "--filename=" + home + "/Downloads/\n");

  // choosing it again keeps its name and gives it a new number
  answer(a + "\n", 0);
  EXPECT_EQ(post("/api/pick"), json({kPhoto}));
  EXPECT_EQ(pushOf(kPhoto), 3);
}

// Each case empties the log first and puts PATH and DISPLAY back afterwards, so a case that
// removes one does not leak into the next.
TEST_F(pickTest, nothingChosenAnswersNull) {
  struct {
    const char* name;
    std::string out;
    int rc;
    bool noZenity, noDisplay;
    std::string logged;  // "" when nothing may be logged about the helper dialog
  } cases[] = {
      {"cancelled", "", 1, false, false, ""},
      {"closed after printing nothing", "\n", 0, false, false, ""},
      {"helper failed", home + "/Downloads/x\n", 5, false, false, "backup picker failed: exit status 5"},
      {"helper missing", "", 0, true, false, "backup picker failed: zenity: No such file or directory"},
      {"no display", "", 0, false, true, "backup picker failed: no display"},
      {"chosen file vanished", home + "/Downloads/gone.txt\n", 0, false, false, ""},
  };
  for (auto& c : cases) {
    answer(c.out, c.rc);
    if (c.noZenity) setenv("PATH", "/nonexistent", 1);
    if (c.noDisplay) unsetenv("DISPLAY");
    spit(file(".kivo.log"), "");
    EXPECT_EQ(post("/api/pick"), json(nullptr)) << c.name;
    if (c.logged.empty()) {
      EXPECT_FALSE(contains(log(), "picker failed")) << c.name << ": " << log();
    } else {
      EXPECT_TRUE(contains(log(), c.logged)) << c.name << ": " << log();
    }
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    setenv("DISPLAY", ":99", 1);
  }
  // None of the six cases may share anything or use up a push number.
  EXPECT_EQ(pushSeq(), 0);
  EXPECT_TRUE(sharedItems().empty());
}

TEST_F(pickTest, folderDialog) {
  std::string folder = home + "/Holiday Photos \xc3\xa9t\xc3\xa9";
  mkdir(folder.c_str(), 0755);
  // Spaces and the "\r\n" around the printed path are trimmed. The reply holds only the folder's
  // last name, here with bytes outside ASCII.
  answer("  " + folder + " \r\n", 0);
  EXPECT_EQ(post("/api/pickfolder"), json({"Holiday Photos \xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(pushOf("Holiday Photos \xc3\xa9t\xc3\xa9"), 1);
  // Unlike the file dialog, the folder dialog gets no starting folder.
  EXPECT_EQ(zenityArgs(), "--file-selection\n--directory\n--title=Choose a folder to send to your phone\n");

  answer("", 1);
  EXPECT_EQ(post("/api/pickfolder"), json(nullptr));
  EXPECT_FALSE(contains(log(), "folder picker failed"));

  // A path printed with a failing exit status is still refused. pushSeq stays at 1, the number
  // from the first pick.
  answer(folder + "\n", 3);
  EXPECT_EQ(post("/api/pickfolder"), json(nullptr));
  EXPECT_TRUE(contains(log(), "folder picker failed: exit status 3")) << log();
  EXPECT_EQ(pushSeq(), 1);
}

// Both argument lists have seven parts; only the last, the script, differs between them.
TEST(pickArgs, powershellDialogs) {
  auto files = powershellPickerArgs();
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(files.begin(), files.end() - 1),
            (std::vector<std::string>{"powershell", "-NoProfile", "-STA", "-WindowStyle", "Hidden", "-Command"}));
  EXPECT_EQ(files.back(),
            "[Console]::OutputEncoding=[Text.Encoding]::UTF8;Add-Type -AssemblyName System.Windows.Forms;"
            "$d=New-Object System.Windows.Forms.OpenFileDialog;$d.Multiselect=$true;"
            "$d.Title='Choose files to send to your phone';"
            "$d.InitialDirectory=[Environment]::GetFolderPath('UserProfile')+'\\Downloads';"
            "$f=New-Object System.Windows.Forms.Form;$f.TopMost=$true;if($d.ShowDialog($f) -eq 'OK'){$d.FileNames}");
  auto folder = powershellFolderArgs();
  ASSERT_EQ(folder.size(), 7u);
  EXPECT_EQ(folder.back(),
            "[Console]::OutputEncoding=[Text.Encoding]::UTF8;Add-Type -AssemblyName System.Windows.Forms;"
            "$d=New-Object System.Windows.Forms.FolderBrowserDialog;"
            "$d.Description='Choose a folder to send to your phone';$d.ShowNewFolderButton=$false;"
            "$f=New-Object System.Windows.Forms.Form;$f.TopMost=$true;if($d.ShowDialog($f) -eq 'OK'){$d.SelectedPath}");
}

// ---- the file manager's entry points, installed for this executable ----

TEST_F(sendToInstall, writesBothEntriesAndRewritesThem) {
  std::string script = dir + "/data/nautilus/scripts/Send to phone with Kivo";
  std::string entry = dir + "/data/applications/kivo-send.desktop";
  // A second round must write the same content with the same modes over what the first one left.
  for (int round = 0; round < 2; ++round) {
    installSendTo();
    EXPECT_EQ(slurp(script), nautilusScript(exe));
    EXPECT_EQ(modeOf(script), 0755);
    EXPECT_EQ(slurp(entry), desktopEntry(exe));
    EXPECT_EQ(modeOf(entry), 0644);
  }
  // a stale entry from another place of the program is replaced
  spit(entry, "[Desktop Entry]\nExec=/old/kivo %F\n");
  installSendTo();
  EXPECT_EQ(slurp(entry), desktopEntry(exe));
  // No step in any of the installs may have logged a failure.
  EXPECT_EQ(slurp(file(".kivo.log")).find("failed"), std::string::npos);
}

// The package installs the entry for every user: the program finds its own there and copies
// nothing into the home folder, where it would shadow the system's.
TEST_F(sendToInstall, anEntryThePackageInstalledIsNotCopiedHome) {
  std::string sys = dir + "/system", entry = dir + "/data/applications/kivo-send.desktop";
  mkdir(sys.c_str(), 0755);
  mkdir((sys + "/applications").c_str(), 0755);
  // The list mixes a relative path, a folder that does not exist, an empty entry and a trailing
  // slash. The system folder must still be found among them, or the home entry would be written.
  setenv("XDG_DATA_DIRS", ("relative/share:" + dir + "/elsewhere::" + sys + "/").c_str(), 1);
  spit(sys + "/applications/kivo-send.desktop", desktopEntry(exe));
  installSendTo();
  // access() answering non-zero means no entry was copied into the home folder.
  EXPECT_NE(access(entry.c_str(), F_OK), 0);
  // file managers have no system-wide place for scripts
  EXPECT_EQ(slurp(dir + "/data/nautilus/scripts/Send to phone with Kivo"), nautilusScript(exe));

  // an entry that starts another copy of the program is not this one's
  spit(sys + "/applications/kivo-send.desktop", desktopEntry("/usr/lib/kivo/kivo"));
  installSendTo();
  EXPECT_EQ(slurp(entry), desktopEntry(exe));
}

TEST_F(sendToInstall, relativeDataHomeFallsBackToHome) {
  // A relative data home is ignored, and the entry lands under HOME's .local/share.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  installSendTo();
  EXPECT_EQ(slurp(dir + "/home/.local/share/applications/kivo-send.desktop"), desktopEntry(exe));
}

TEST_F(sendToInstall, blockedFoldersAreLoggedAndSkipped) {
  mkdir((dir + "/data").c_str(), 0755);
  // A plain file where the nautilus folder must go keeps the scripts folder from being made.
  spit(dir + "/data/nautilus", "a file where the folder should be");
  installSendTo();
  std::string log = slurp(file(".kivo.log"));
  EXPECT_NE(log.find("Send to shortcut failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("/data/nautilus/scripts/Send to phone with Kivo"), std::string::npos) << log;
  // the other entry is still written
  EXPECT_EQ(slurp(dir + "/data/applications/kivo-send.desktop"), desktopEntry(exe));
  // The blocked script must not stop the desktop entry, and no failure may be logged for it.
  EXPECT_EQ(log.find("right-click menu entry failed"), std::string::npos) << log;
}
