/*
 * Serves the two picker routes. A native dialog is tried first, on the window's thread through
 * runOnUIWait. Only when that returns false or throws does the helper program run on the calling
 * thread, and its output is parsed by pickedLines or pickedFolder. The chosen paths are handed to
 * addShared, and the names it returns are marked with markPush before the reply. The PowerShell
 * and zenity argument lists used by both platform files are built here too.
 */
#include "api/pick.h"

#include "desktop/hooks.h"
#include "base/log.h"
#include "api/picked.h"
#include "http/reply.h"
#include "stores/push.h"
#include "stores/shared.h"
#include "base/jsonfile.h"
#include "desktop/ui.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kivo {

namespace {

// Output is set to UTF-8, so the paths reach pickedLines undamaged. The dialog is owned by a
// topmost form, so it appears above other windows. Each chosen file is printed on its own line,
// and a cancel prints nothing.
const char* const kPowershellFiles =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8;Add-Type -AssemblyName System.Windows.Forms;"
    "$d=New-Object System.Windows.Forms.OpenFileDialog;$d.Multiselect=$true;"
    "$d.Title='Choose files to send to your phone';"
    "$d.InitialDirectory=[Environment]::GetFolderPath('UserProfile')+'\\Downloads';"
    "$f=New-Object System.Windows.Forms.Form;$f.TopMost=$true;if($d.ShowDialog($f) -eq 'OK'){$d.FileNames}";

const char* const kPowershellFolder =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8;Add-Type -AssemblyName System.Windows.Forms;"
    "$d=New-Object System.Windows.Forms.FolderBrowserDialog;"
    "$d.Description='Choose a folder to send to your phone';$d.ShowNewFolderButton=$false;"
    "$f=New-Object System.Windows.Forms.Form;$f.TopMost=$true;if($d.ShowDialog($f) -eq 'OK'){$d.SelectedPath}";

// -STA is needed because Windows Forms dialogs require a single-threaded apartment. The whole
// script goes as a single -Command argument.
std::vector<std::string> powershellArgs(const char* script) {
  return {"powershell", "-NoProfile", "-STA", "-WindowStyle", "Hidden", "-Command", script};
}

// When addShared returns no names, the reply is JSON null rather than an empty array.
void answerNames(response& w, const std::vector<std::string>& paths) {
  std::vector<std::string> names = addShared(paths);
  markPush(names);
  writeJSON(w, names.empty() ? json(nullptr) : json(names));
}

}  // namespace

void runOnUIWait(const std::function<void()>& fn) {
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr fault;
  };
  // The slot is shared with the queued task, so it stays alive for as long as either side still
  // holds it.
  auto s = std::make_shared<slot>();
  runOnUI([s, &fn] {
    // The exception is caught on the window's thread and carried back here. It is stored under the
    // lock together with done, so the waiter sees both at once.
    std::exception_ptr fault;
    try {
      fn();
    } catch (...) {
      fault = std::current_exception();
    }
    std::lock_guard lk(s->mu);
    s->fault = fault;
    s->done = true;
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  // The predicate guards against spurious wakeups: only done ends the wait.
  s->cv.wait(lk, [&] { return s->done; });
  if (s->fault) std::rethrow_exception(s->fault);
}

namespace {

// The native dialog's answer; false when it failed, could not be shown, or there is none.
bool chooseNative(bool folder, std::vector<std::string>* paths) {
  bool answered = false;
  try {
    runOnUIWait([folder, paths, &answered] {
      const desktopHooks* d = desktop();
      // A missing hook throws, so it takes the same logging and fallback path as a dialog that
      // failed.
      if (!d || !d->chooseNative) throw std::runtime_error("no window to own the dialog");
      answered = d->chooseNative(folder, paths);
    });
  } catch (const std::exception& e) {
    logLine("file dialog failed: %s", e.what());
    answered = false;
  } catch (...) {
    logLine("file dialog failed: unknown fault");
    answered = false;
  }
  // The list is cleared so that a failed dialog's partial list never reaches the caller. pickFiles
  // and pickFolder then return the helper's list instead.
  if (!answered) paths->clear();
  return answered;
}

std::vector<std::string> helperPick(bool folder) {
  std::string out, why;
  if (!runHelperDialog(folder, &out, &why)) {
    logLine("%s picker failed: %s", folder ? "folder" : "backup", why.c_str());
    return {};
  }
  // For example, zenity printing "/a/x\n/a/y\n" gives two paths. A folder dialog's text is trimmed
  // into at most one path.
  return folder ? pickedFolder(out) : pickedLines(out);
}

}  // namespace

std::vector<std::string> pickFiles() {
  std::vector<std::string> paths;
  if (!chooseNative(false, &paths)) return backupPicker();
  return paths;
}

std::vector<std::string> pickFolder() {
  std::vector<std::string> paths;
  if (!chooseNative(true, &paths)) return backupFolderPicker();
  return paths;
}

std::vector<std::string> backupPicker() { return helperPick(false); }

std::vector<std::string> backupFolderPicker() { return helperPick(true); }

void handlePick(request&, response& w) { answerNames(w, pickFiles()); }

void handlePickFolder(request&, response& w) { answerNames(w, pickFolder()); }

std::vector<std::string> powershellPickerArgs() { return powershellArgs(kPowershellFiles); }
std::vector<std::string> powershellFolderArgs() { return powershellArgs(kPowershellFolder); }

std::vector<std::string> zenityPickerArgs(const std::string& home) {
  // The newline separator gives one path per line, which is what pickedLines splits on. With an
  // empty home, no starting folder is passed.
  std::vector<std::string> args = {"zenity", "--file-selection", "--multiple", "--separator=\n",
                                   std::string("--title=") + kPickFilesTitle};
  // a trailing slash makes zenity open the folder instead of proposing a file name
  if (!home.empty()) args.push_back("--filename=" + home + "/Downloads/");
  return args;
}

std::vector<std::string> zenityFolderArgs() {
  return {"zenity", "--file-selection", "--directory", std::string("--title=") + kPickFolderTitle};
}

}  // namespace kivo
