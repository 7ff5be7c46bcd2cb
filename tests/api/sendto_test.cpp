// The file manager's entry points: the Windows shortcut script, registry runs and command-line
// quoting, and on Linux the desktop entry and file-manager script as GIO and sh read them.
#include "testutil.h"

#include "base/globals.h"
#include "base/log.h"
#include "api/optimise.h"
#include "api/pick.h"
#include "api/sendto.h"
#include "platform/wintext.h"
#include "api/update.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

using namespace kivo;

using strings = std::vector<std::string>;

namespace {

// The Windows C runtime's reading of a command line (outside quotes "" pairs are not used here).
strings parseWinCommandLine(const std::string& line) {
  strings out;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++i, ++slashes;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
}

}  // namespace

TEST(sendToWindows, shortcutScriptDoublesSingleQuotes) {
  std::string exe = "C:\\Program Files\\O'Brien\\Kivo.exe";
  std::string lnk = "C:\\Users\\d'Arcy\\AppData\\Roaming\\Microsoft\\Windows\\SendTo\\Kivo.lnk";
  EXPECT_EQ(sendToScript(lnk, exe),
            "$s=(New-Object -ComObject WScript.Shell).CreateShortcut("
            "'C:\\Users\\d''Arcy\\AppData\\Roaming\\Microsoft\\Windows\\SendTo\\Kivo.lnk');"
            "$s.TargetPath='C:\\Program Files\\O''Brien\\Kivo.exe';"
            "$s.IconLocation='C:\\Program Files\\O''Brien\\Kivo.exe,0';"
            "$s.Description='Send to your phone with Kivo';$s.Save()");
  // PowerShell also closes a single-quoted string at the typographic quotes
  EXPECT_NE(sendToScript("a", "C:\\O\u2019Neil\\Kivo.exe").find("O\u2019\u2019Neil"), std::string::npos);
  EXPECT_EQ(sendToArgs("S"), (strings{"powershell", "-NoProfile", "-WindowStyle", "Hidden", "-Command", "S"}));
}

TEST(sendToWindows, registryRunsAndTheExactCommandValue) {
  std::string exe = "C:\\Program Files\\Kivo\\Kivo.exe";
  EXPECT_EQ(contextMenuCommand(exe), "\"C:\\Program Files\\Kivo\\Kivo.exe\" \"%1\"");
  auto runs = contextMenuRuns(exe);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (strings{"reg", "add", "HKCU\\Software\\Classes\\*\\shell\\Kivo", "/ve", "/d",
                              "Send to phone with Kivo", "/f"}));
  EXPECT_EQ(runs[1], (strings{"reg", "add", "HKCU\\Software\\Classes\\*\\shell\\Kivo", "/v", "Icon", "/d",
                              "C:\\Program Files\\Kivo\\Kivo.exe,0", "/f"}));
  EXPECT_EQ(runs[2], (strings{"reg", "add", "HKCU\\Software\\Classes\\*\\shell\\Kivo\\command", "/ve", "/d",
                              "\"C:\\Program Files\\Kivo\\Kivo.exe\" \"%1\"", "/f"}));
  // the command value reaches reg whole, quotes and all
  EXPECT_EQ(commandLine(runs[2]),
            "reg add HKCU\\Software\\Classes\\*\\shell\\Kivo\\command /ve /d "
            "\"\\\"C:\\Program Files\\Kivo\\Kivo.exe\\\" \\\"%1\\\"\" /f");
}

TEST(sendToWindows, commandLineQuotingComesBackUnchanged) {
  strings args = {"powershell",
                  "",
                  "plain",
                  "with space",
                  "tab\there",
                  "say \"hi\"",
                  "C:\\dir\\",
                  "C:\\dir with space\\",
                  "back\\\\\"slash",
                  "\\\\server\\share",
                  "$s='O''Brien';$s.Save()",
                  "\"C:\\Program Files\\Kivo.exe\" \"%1\""};
  std::string line = commandLine(args);
  EXPECT_EQ(parseWinCommandLine(line), args) << line;
  EXPECT_EQ(quoteArg("plain"), "plain");
  EXPECT_EQ(quoteArg(""), "\"\"");
  EXPECT_EQ(quoteArg("a b"), "\"a b\"");
  EXPECT_EQ(quoteArg("C:\\x y\\"), "\"C:\\x y\\\\\"");
}

namespace {

class sendToInstall : public dataDirTest {
 protected:
  void SetUp() override {
    dataDirTest::SetUp();
    ASSERT_TRUE(openLogs(dir));
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    exe = exePath(nullptr);
  }
  void TearDown() override {
    saved.restore();
    dataDirTest::TearDown();
  }
  keptEnv saved{"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"};
  std::string exe;
};

}  // namespace

TEST_F(sendToInstall, writesBothEntriesAndRewritesThem) {
  std::string script = dir + "/data/nautilus/scripts/Send to phone with Kivo";
  std::string entry = dir + "/data/applications/kivo-send.desktop";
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
  EXPECT_EQ(slurp(file(".kivo.log")).find("failed"), std::string::npos);
}

// The package installs the entry for every user: the program finds its own there and copies
// nothing into the home folder, where it would shadow the system's.
TEST_F(sendToInstall, anEntryThePackageInstalledIsNotCopiedHome) {
  std::string sys = dir + "/system", entry = dir + "/data/applications/kivo-send.desktop";
  mkdir(sys.c_str(), 0755);
  mkdir((sys + "/applications").c_str(), 0755);
  setenv("XDG_DATA_DIRS", ("relative/share:" + dir + "/elsewhere::" + sys + "/").c_str(), 1);
  spit(sys + "/applications/kivo-send.desktop", desktopEntry(exe));
  installSendTo();
  EXPECT_NE(access(entry.c_str(), F_OK), 0);
  // file managers have no system-wide place for scripts
  EXPECT_EQ(slurp(dir + "/data/nautilus/scripts/Send to phone with Kivo"), nautilusScript(exe));

  // an entry that starts another copy of the program is not this one's
  spit(sys + "/applications/kivo-send.desktop", desktopEntry("/usr/lib/kivo/kivo"));
  installSendTo();
  EXPECT_EQ(slurp(entry), desktopEntry(exe));
}

TEST_F(sendToInstall, relativeDataHomeFallsBackToHome) {
  setenv("XDG_DATA_HOME", "relative/data", 1);
  installSendTo();
  EXPECT_EQ(slurp(dir + "/home/.local/share/applications/kivo-send.desktop"), desktopEntry(exe));
}

TEST_F(sendToInstall, blockedFoldersAreLoggedAndSkipped) {
  mkdir((dir + "/data").c_str(), 0755);
  spit(dir + "/data/nautilus", "a file where the folder should be");
  installSendTo();
  std::string log = slurp(file(".kivo.log"));
  EXPECT_NE(log.find("Send to shortcut failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("/data/nautilus/scripts/Send to phone with Kivo"), std::string::npos) << log;
  // the other entry is still written
  EXPECT_EQ(slurp(dir + "/data/applications/kivo-send.desktop"), desktopEntry(exe));
  EXPECT_EQ(log.find("right-click menu entry failed"), std::string::npos) << log;
}

namespace {

const char* const kChosen[] = {"/a b/c.txt", "/d'e \"f\" $HOME 100%", "/\xc3\xa9t\xc3\xa9"};
const char* const kChosenLines = "/a b/c.txt\n/d'e \"f\" $HOME 100%\n/\xc3\xa9t\xc3\xa9\n";

// A stand-in program at an awkward path that records the arguments it was started with in $OUT.
// (GIO checks that the program exists before it expands "%%", so a "%" is left out here.)
std::string makeRecorder(const std::string& dir) {
  std::string bin = dir + "/it's a \"bin\" $HOME `x` \\";
  mkdir(bin.c_str(), 0755);
  std::string fake = bin + "/kivo";
  spit(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT.tmp\"; mv \"$OUT.tmp\" \"$OUT\"\n");
  chmod(fake.c_str(), 0755);
  return fake;
}

}  // namespace

TEST_F(sendToInstall, desktopEntryStartsTheProgramWithTheFiles) {
  std::string fake = makeRecorder(dir);
  std::string entry = desktopEntry(fake);
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) << entry;
  GDesktopAppInfo* app = g_desktop_app_info_new_from_keyfile(kf);
  g_key_file_free(kf);
  ASSERT_NE(app, nullptr) << entry;
  GAppInfo* ai = G_APP_INFO(app);
  EXPECT_STREQ(g_app_info_get_name(ai), "Send to phone with Kivo");
  std::vector<std::string> types;
  for (const char* const* t = g_app_info_get_supported_types(ai); t && *t; ++t) types.emplace_back(*t);
  EXPECT_EQ(types, (strings{"application/octet-stream", "text/plain", "inode/directory"}));

  GList* files = nullptr;
  for (const char* p : kChosen) files = g_list_append(files, g_file_new_for_path(p));
  setenv("OUT", file("args").c_str(), 1);
  GError* err = nullptr;
  bool launched = g_app_info_launch(ai, files, nullptr, &err);
  unsetenv("OUT");
  g_list_free_full(files, g_object_unref);
  g_object_unref(app);
  ASSERT_TRUE(launched) << (err ? err->message : "");
  std::string got;
  waitUntil(std::chrono::seconds(5), [&] { return !(got = slurp(file("args"))).empty(); });
  EXPECT_EQ(got, kChosenLines);

  EXPECT_EQ(desktopEntry("/opt/bad\nname/kivo"), "");
}

TEST_F(sendToInstall, fileManagerScriptPassesPathsWhole) {
  std::string fake = makeRecorder(dir);
  std::string script = dir + "/send";
  spit(script, nautilusScript(fake));
  chmod(script.c_str(), 0755);
  setenv("OUT", file("args").c_str(), 1);
  std::string cmd = "'" + script + "'";
  for (const char* p : kChosen) cmd += " '" + shQuote(p) + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  unsetenv("OUT");
  EXPECT_EQ(slurp(file("args")), kChosenLines);
}
