// "/api/pick" and "/api/pickfolder" with a window: the native dialog opens on the window's thread,
// owned by the window, and what it answers is final (a cancel opens no second dialog). A timer on
// that thread plays the user.
#include "testutil.h"
#include "xvfb.h"

#include "base/globals.h"
#include "base/log.h"
#include "http/reply.h"
#include "api/optimise.h"
#include "api/pick.h"
#include "stores/push.h"
#include "stores/shared.h"
#include "base/jsonfile.h"

#include <sys/stat.h>

#include <atomic>
#include <set>

using namespace kivo;

namespace {

const std::string kKey = "Dialog-Key-12";

struct seen {
  std::atomic<bool> shown{false};
  std::string title;
  bool ownedByWindow = false;
  bool folderMode = false;
};

struct play {
  std::vector<std::string> paths;
  bool accept;
  seen* out;
  int ticks = 0;
  bool selected = false;
};

gboolean playUser(gpointer p) {
  auto* j = static_cast<play*>(p);
  GtkWidget* dlg = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dlg = GTK_WIDGET(l->data);
  g_list_free(tops);
  if (++j->ticks > 500) {
    delete j;
    return G_SOURCE_REMOVE;
  }
  if (!dlg) return G_SOURCE_CONTINUE;
  GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
  if (j->accept) {
    // into the chosen paths' folder first (a file list holds only them); they can be selected once
    // it has been read
    // A folder dialog with nothing selected answers with the folder it shows: opening the chosen
    // folder itself gives an answer that no half-read listing can change, as a selection inside
    // its parent could while the parent is still being read.
    bool folderMode = gtk_file_chooser_get_action(fc) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (!j->selected) {
      std::string folder = folderMode ? j->paths[0] : j->paths[0].substr(0, j->paths[0].rfind('/'));
      gtk_file_chooser_set_current_folder(fc, folder.c_str());
      j->selected = true;
      return G_SOURCE_CONTINUE;
    }
    if (folderMode) {
      char* cur = gtk_file_chooser_get_current_folder(fc);
      bool there = cur && j->paths[0] == cur;
      g_free(cur);
      if (!there) return G_SOURCE_CONTINUE;
    }
    // (selecting files one by one types the last one into the location entry, which then wins)
    if (j->paths.size() > 1) {
      gtk_file_chooser_select_all(fc);
    } else if (!folderMode) {
      gtk_file_chooser_select_filename(fc, j->paths[0].c_str());
    }
    // until the folder has been read, a folder dialog answers with the folder it shows
    GSList* sel = gtk_file_chooser_get_filenames(fc);
    std::set<std::string> chosen;
    for (GSList* f = sel; f; f = f->next) chosen.insert(static_cast<char*>(f->data));
    g_slist_free_full(sel, g_free);
    for (auto& p : j->paths)
      if (!chosen.count(p)) return G_SOURCE_CONTINUE;
  }
  j->out->title = gtk_window_get_title(GTK_WINDOW(dlg));
  j->out->ownedByWindow = gtk_window_get_transient_for(GTK_WINDOW(dlg)) == windowHandle();
  j->out->folderMode = gtk_file_chooser_get_action(fc) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  j->out->shown = true;
  gtk_dialog_response(GTK_DIALOG(dlg), j->accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  delete j;
  return G_SOURCE_REMOVE;
}

class pickDialogTest : public routesServerTest {
 protected:
  pickDialogTest() : routesServerTest(kKey) {}
  void prepare() override {
    if (!xvfb::onPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
    std::string why;
    ASSERT_TRUE(xvfb::start(&why) && xvfb::startWindow(&why)) << why;
    resetSharedTables();
    resetPush();
    ASSERT_TRUE(openLogs(dir));
    // a helper dialog must never be needed here; one that runs leaves its mark
    mkdir(file("bin").c_str(), 0755);
    spit(file("bin/zenity"), "#!/bin/sh\ntouch '" + shQuote(file("zenity-ran")) + "'\nexit 1\n");
    chmod(file("bin/zenity").c_str(), 0755);
    setenv("PATH", (file("bin") + ":" + env.was("PATH", "/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    srv.reset();
    env.restore();
    routesServerTest::TearDown();
  }
  json pickWith(const std::string& route, std::vector<std::string> paths, bool accept, seen& s) {
    auto* j = new play{std::move(paths), accept, &s};
    xvfb::dispatch([j] { g_timeout_add(20, playUser, j); });
    reply r = call(srv->port, "POST", route + "?k=" + kKey);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  bool zenityRan() { return access(file("zenity-ran").c_str(), F_OK) == 0; }
  keptEnv env{"PATH"};
};

}  // namespace

TEST_F(pickDialogTest, nativeFileDialog) {
  mkdir(file("src").c_str(), 0755);
  std::string a = file("src/two words.txt"), b = file("src/\xc3\xa9t\xc3\xa9.png");
  spit(a, "a");
  spit(b, "b");
  seen s;
  json names = pickWith("/api/pick", {a, b}, true, s);
  ASSERT_TRUE(s.shown);
  EXPECT_EQ(s.title, "Choose files to send to your phone");
  EXPECT_TRUE(s.ownedByWindow);
  EXPECT_FALSE(s.folderMode);
  ASSERT_TRUE(names.is_array()) << names;
  std::vector<std::string> got = names;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"two words.txt", "\xc3\xa9t\xc3\xa9.png"}));
  EXPECT_GT(pushOf("two words.txt"), 0);
  EXPECT_GT(pushOf("\xc3\xa9t\xc3\xa9.png"), 0);

  seen c;
  EXPECT_EQ(pickWith("/api/pick", {}, false, c), json(nullptr));
  EXPECT_TRUE(c.shown);
  EXPECT_FALSE(zenityRan());
  EXPECT_EQ(slurp(file(".kivo.log")).find("dialog failed"), std::string::npos) << slurp(file(".kivo.log"));
}

TEST_F(pickDialogTest, nativeFolderDialog) {
  mkdir(file("src").c_str(), 0755);
  std::string folder = file("src/My Folder");
  mkdir(folder.c_str(), 0755);
  seen s;
  EXPECT_EQ(pickWith("/api/pickfolder", {folder}, true, s), json({"My Folder"}));
  EXPECT_EQ(s.title, "Choose a folder to send to your phone");
  EXPECT_TRUE(s.folderMode);
  EXPECT_TRUE(s.ownedByWindow);
  EXPECT_EQ(pushOf("My Folder"), 1);

  seen c;
  EXPECT_EQ(pickWith("/api/pickfolder", {}, false, c), json(nullptr));
  EXPECT_TRUE(c.shown);
  EXPECT_FALSE(zenityRan());
}
