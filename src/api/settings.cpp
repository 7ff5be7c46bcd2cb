/*
 * Serves the settings endpoints. A post from the laptop is size-capped, checked by refusalOf,
 * merged by updateSettings and put to work by applySettings, in that order; every request, post or
 * not, is answered with answerFor. receiveFolderProblem tests a folder by creating and removing a
 * probe file in it, and applySettings asks it again, so a stored folder that has since become
 * unusable gives way to the default. The folder dialog sends its pick through the same refusal,
 * merge and apply as a post.
 */
#include "api/settings.h"

#include "base/globals.h"
#include "http/jsonbody.h"
#include "http/reply.h"
#include "platform/files.h"
#include "platform/fspath.h"
#include "platform/machine.h"
#include "stores/settings.h"
#include "stores/uploads.h"
#include "api/pick.h"

#include <string>

namespace kivo {

namespace {

// A larger body is answered with 413 before anything is parsed.
constexpr size_t kMaxSettingsBody = 65536;

// Any non-empty value counts, whatever folder it names.
bool folderByEnvironment() { return !envValue("KIVO_DIR").empty(); }

// The values of a post that would be refused, with the reason in the user's words; "" when it
// can be taken. Keys that are absent or of another type are left to the merge, which ignores them.
std::string refusalOf(const std::string& body) {
  // Parsed without exceptions: text that is not JSON yields a value that is not an object, so no
  // refusal is given here and the body is left to updateSettings.
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return "";
  if (auto t = j.find("theme"); t != j.end() && t->is_string() && !isTheme(t->get<std::string>()))
    return "The theme is system, light or dark.";
  // An empty name passes; only a non-empty one must satisfy isLaptopName.
  if (auto n = j.find("name"); n != j.end() && n->is_string()) {
    std::string name = n->get<std::string>();
    if (!name.empty() && !isLaptopName(name))
      return "The laptop's name is 1 to 64 characters, without line breaks or tabs.";
  }
  // Only a folder different from the stored one is checked, so posting the current folder back
  // succeeds even while KIVO_DIR is set or uploads are running.
  if (auto f = j.find("folder"); f != j.end() && f->is_string() && f->get<std::string>() != getSettings().folder) {
    if (folderByEnvironment()) return "KIVO_DIR chooses the receive folder: unset it to choose here.";
    std::string why = receiveFolderProblem(f->get<std::string>());
    if (!why.empty()) return why;
    if (!uploadRows().empty()) return "Wait until the files on their way have arrived, then change the folder.";
  }
  return "";
}

// Everyone gets the settings record; the laptop alone also gets the folder in use, whether
// KIVO_DIR fixes it, and the computer's name.
ojson answerFor(request& r) {
  ojson v = settingsJSON(getSettings());
  if (isHost(r)) {
    // what the settings panel shows beside the choices
    v["receiveFolder"] = filesDir();
    v["folderByEnv"] = folderByEnvironment();
    v["computerName"] = gName;
  }
  return v;
}

}  // namespace

std::string receiveFolderProblem(const std::string& folder) {
  if (folder.empty()) return "";
  // A relative path such as "Downloads" is refused before the disk is touched.
  if (!fsPath(folder).is_absolute()) return "Choose a whole path for the receive folder, not " + folder + ".";
  fileInfo info;
  pathState st = statPath(folder, true, &info);
  if (st != pathState::exists) return "There is no folder " + folder + ".";
  if (info.kind != fileKind::dir) return folder + " is a file, not a folder.";
  // Writability is proven by creating a real temporary file; the name written back into probe is
  // the one removed.
  std::string probe = slashed(folder) + "/.kivo-write-XXXXXX";
  osFile f = createTemporary(&probe);
  if (f == kNoFile) return "Kivo can't save files in " + folder + ".";
  closeFile(f);
  removeFile(probe);
  return "";
}

void applySettings() {
  settingsT s = getSettings();
  // KIVO_DIR names the data folder and, with it, where files arrive: it wins over the panel
  bool chosen = !s.folder.empty() && !folderByEnvironment() && receiveFolderProblem(s.folder).empty();
  setFilesDir(chosen ? slashed(s.folder) : "");
  setLaptopName(s.name);
}

void handleSettings(request& r, response& w) {
  if (r.method == "POST" && isHost(r)) {
    std::string body;
    // Order matters: size first, then refusal, then the merge, so a refused post changes nothing.
    if (readBodyWithin(r, kMaxSettingsBody, &body) == bodyStatus::tooLarge) {
      httpError(w, 413, "settings too large");
      return;
    }
    std::string refused = refusalOf(body);
    if (!refused.empty()) {
      httpError(w, 400, refused);
      return;
    }
    if (updateSettings(body) == bodyStatus::tooDeep) {
      httpError(w, 400, "bad settings");
      return;
    }
    applySettings();
  }
  writeJSON(w, answerFor(r));
}

// A cancelled dialog returns no folder and the current settings are answered unchanged; the result
// of updateSettings is not checked because the body is built here.
void handlePickReceiveFolder(request& r, response& w) {
  std::vector<std::string> picked = pickFolder();
  if (!picked.empty()) {
    std::string body = jsonText(json{{"folder", picked.front()}});
    std::string refused = refusalOf(body);
    if (!refused.empty()) {
      httpError(w, 400, refused);
      return;
    }
    updateSettings(body);
    applySettings();
  }
  writeJSON(w, answerFor(r));
}

void handleStats(request&, response& w) { writeJSON(w, statsJSON(getStats())); }

}  // namespace kivo
