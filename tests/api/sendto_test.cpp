// The file manager's entry points: the Windows menu entry's registry values and the start that
// must register nothing, and on Linux the desktop entry and file-manager script as GIO and sh read
// them.
#include "sendtoinstall.h"
#include "testutil.h"

#include "base/globals.h"
#include "base/log.h"
#include "api/optimise.h"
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

TEST(sendToWindows, menuEntryForFilesAndFoldersWithTheExactCommand) {
  std::string exe = "C:\\Program Files\\O'Brien\\Kivo.exe";
  std::string cmd = "\"C:\\Program Files\\O'Brien\\Kivo.exe\" \"%1\"";
  EXPECT_EQ(contextMenuCommand(exe), cmd);
  std::vector<registryValue> want;
  for (std::string key : {"Software\\Classes\\*\\shell\\Kivo", "Software\\Classes\\Directory\\shell\\Kivo"}) {
    want.push_back({key, "", "Send to phone with Kivo"});
    want.push_back({key, "Icon", exe + ",0"});
    want.push_back({key, "MultiSelectModel", "Player"});
    want.push_back({key + "\\command", "", cmd});
  }
  EXPECT_EQ(contextMenuValues(exe), want);
}

TEST(sendToWindows, aStartFromATemporaryFolderRegistersNothing) {
  const std::vector<std::string> temps = {"C:\\Users\\Jos\xC3\xA9\\AppData\\Local\\Temp\\", "C:\\Windows\\Temp"};
  struct {
    std::string exe;
    bool temporary;
  } cases[] = {
      // Explorer runs a program from inside a zip out of a copy in the temporary folder
      {"C:\\Users\\Jos\xC3\xA9\\AppData\\Local\\Temp\\Temp1_Kivo-2.3.0-windows.zip\\Kivo.exe", true},
      {"c:/users/jos\xC3\xA9/appdata/local/temp/{7B2E}/Kivo.exe", true},
      {"C:\\WINDOWS\\TEMP\\x\\Kivo.exe", true},
      // a folder of the user's own, even one named like it
      {"C:\\Users\\Jos\xC3\xA9\\Downloads\\Kivo\\Kivo.exe", false},
      {"C:\\Users\\Jos\xC3\xA9\\AppData\\Local\\Temporary Kivo\\Kivo.exe", false},
      {"C:\\Windows\\Temperature\\Kivo.exe", false},
      {"D:\\Temp\\Kivo.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runsFromTemporaryFolder(c.exe, temps), c.temporary) << c.exe;
  EXPECT_FALSE(runsFromTemporaryFolder("C:\\Kivo.exe", {"", "/"})) << "an unknown folder is no temporary one";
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
