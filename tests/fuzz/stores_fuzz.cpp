// Store files as a damaged disk or another program may leave them: every loader takes any bytes,
// and what it keeps can be written back and loaded again.
#include "fuzzutil.h"
#include "stores/hidden.h"
#include "stores/load.h"
#include "api/paths.h"
#include "stores/push.h"
#include "stores/received.h"
#include "stores/settings.h"
#include "stores/upjournal.h"
#include "stores/uploads.h"
#include "stores/zip_selections.h"
#include "base/resets.h"
#include "base/jsonfile.h"
#include "platform/utf8.h"

#include <algorithm>
#include <fstream>

using namespace kivo;

namespace {

void put(const std::string& name, std::string_view bytes) {
  std::ofstream(dataPath(name), std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzDataDir();
  resetProcessState();
  std::string_view in = asText(data, size);
  for (const char* name : {".shared.json", ".push.json", ".received.json", ".hidden.json", ".settings.json",
                           ".stats.json", ".zipselections.json"})
    put(name, in);
  loadStores();
  // the upload journal is read at start, once the port is this instance's, beside its partial files
  put(kJournalFile, in);
  put(".0123456789abcdef.part", std::string_view("abc"));
  cleanupParts();
  std::vector<std::string> complaints;
  std::vector<journalEntry> entries = parseJournal(in, &complaints);
  // what it keeps is written back and loads again whole
  if (parseJournal(encodeJournal(entries), &complaints).size() != entries.size()) __builtin_trap();
  // a loaded table answers lookups for any name
  std::string full;
  (void)resolvePath(in, &full);
  (void)isHidden(std::string(in));
  (void)pushOf(std::string(in));
  (void)receivedAt(std::string(in));
  (void)selectionOf(std::string(in));
  // a selection kept after these is written with them and read back the same (names come as JSON
  // strings, so they are UTF-8)
  if (!in.empty() && isValidUTF8(in)) {
    std::string token = keepSelection({std::string(in), "x"});
    resetSelections();
    loadSelections();
    std::vector<std::string> want{std::string(in), "x"};
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    if (selectionOf(token) != want) __builtin_trap();
  }
  settingsT s = getSettings();
  mergeSettings(s, in);
  (void)encodeSettings(s);
  return 0;
}
