#include "api/pick.h"

#include "desktop/ui.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <stdexcept>

namespace kivo {

namespace {

// The dialog and everything GTK must happen on the thread that runs the window's main loop; any
// other thread (no window yet, or none at all) gets no native dialog.
GtkWindow* ownerWindowHere() {
  void* h = windowHandle();
  if (!h || !g_main_context_is_owner(g_main_context_default())) return nullptr;
  return GTK_IS_WINDOW(h) ? GTK_WINDOW(h) : nullptr;
}

std::string downloadsFolder() {
  // HOME first, as everywhere else in the program; GLib's own answer (the password entry) after
  const char* h = getenv("HOME");
  return std::string(h && *h ? h : g_get_home_dir()) + "/Downloads";
}

}  // namespace

bool nativeDialog(bool folder, std::vector<std::string>* paths) {
  GtkWindow* owner = ownerWindowHere();
  if (!owner) throw std::runtime_error("no window to own the dialog");
  GtkWidget* d = gtk_file_chooser_dialog_new(
      folder ? kPickFolderTitle : kPickFilesTitle, owner,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
      folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_file_chooser_set_select_multiple(fc, !folder);
  if (!folder) {
    std::string downloads = downloadsFolder();
    if (g_file_test(downloads.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, downloads.c_str());
  }
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(fc);
    for (GSList* f = files; f; f = f->next) {
      paths->emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(d);
  return true;
}

}  // namespace kivo
