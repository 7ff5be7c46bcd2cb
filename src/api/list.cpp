#include "api/list.h"

#include "base/globals.h"
#include "desktop/ui.h"
#include "platform/files.h"
#include "http/gzip.h"
#include "stores/hidden.h"
#include "http/jsonbody.h"
#include "api/list_answer.h"
#include "api/pick.h"
#include "http/reply.h"
#include "stores/push.h"
#include "stores/sending.h"
#include "stores/shared.h"
#include "platform/shell.h"

#include <algorithm>
#include <unordered_set>

namespace kivo {

namespace {
constexpr size_t kMaxClearBody = 4 << 20;
}  // namespace

void handleList(request& r, response& w) {
  auto forms = listAnswerForms(isHost(r), acceptsGzip(header(r, "Accept-Encoding")));
  setHeader(w, "Content-Type", "application/json");
  setHeader(w, "Cache-Control", "no-store");
  setHeader(w, "Vary", "Accept-Encoding");
  if (forms.gzip) {
    setHeader(w, "Content-Encoding", "gzip");
    writeWhole(w, *forms.gzip);
  } else {
    writeWhole(w, *forms.plain);
  }
}

void handleClear(request& r, response& w) {
  std::string body;
  bodyLease lease;
  switch (readBodyWithin(r, kMaxClearBody, &body, &lease)) {
    case bodyStatus::tooLarge:
      return httpError(w, 413, "list too large");
    case bodyStatus::busy:
      return httpError(w, 503, "Busy, try again");
    default:
      break;
  }
  // Read twice over the body, keeping nothing the first time: a list is acted on only once all of
  // it is known to be good, and its names are looked at where they lie in the body.
  if (forEachText(body, true, [](std::string_view) {}) != bodyStatus::ok) return httpError(w, 400, "bad list");

  // Only names that stand for something are kept to act on, each once: a list of a million names
  // that match nothing costs the body and no more.
  std::unordered_set<std::string> present;
  {
    std::vector<dirEntry> found;
    readDir(filesDir(), true, true, &found);
    for (auto& e : found) present.insert(std::move(e.name));
  }
  std::unordered_set<std::string> kept;  // its nodes stay put, so names can point into them
  std::vector<std::string_view> names;
  int cleared = 0;
  std::string name, path;
  forEachText(body, true, [&](std::string_view n) {
    name.assign(n);
    if (sendState(name).state == "sending") return;
    ++cleared;
    if (!present.count(name) && !sharedLookup(name, &path) && pushOf(name) == 0) return;
    auto [it, added] = kept.insert(name);
    if (added) names.push_back(*it);
  });
  // A shared item leaves the list by being unshared; anything else is hidden. Each record is
  // written once for the whole list: a phone's long list must not cost a write per name.
  stopSharingAll(&names);
  hideAll(names);
  writeJSON(w, json{{"cleared", cleared}});
}

bool localPath(const std::string& name, std::string* path) {
  if (sharedLookup(name, path)) return true;
  if (name.empty() || name.front() == '.' || name.find_first_of("/\\") != std::string::npos) return false;
  std::string p = filesPath(name);
  if (statPath(p, true, nullptr) != pathState::exists) return false;
  *path = p;
  return true;
}

void handleOpenFile(request& r, response& w) {
  // the page raises a toast with the error: a click that does nothing would leave the user guessing
  std::string name = query(r, "name");
  std::string path;
  if (!localPath(name, &path)) {
    writeJSON(w, json{{"ok", false}, {"error", "Kivo can't find " + name + " any more."}});
    return;
  }
  bool reveal = query(r, "reveal") == "1";
  int opened = 33;
  // on the window's thread, whose apartment the shell's handlers expect, and which the user is
  // working with, so the opened program may come to the front; waited for, to say if it failed
  runOnUIWait([&] {
    if (reveal) {
      revealFile(path);
    } else {
      opened = shellExecute("open", path, "");
    }
  });
  if (!reveal && opened <= 32) {
    writeJSON(w, json{{"ok", false}, {"error", "Couldn't open " + name + ": no program would start for it."}});
    return;
  }
  writeJSON(w, json{{"ok", true}});
}

}  // namespace kivo
