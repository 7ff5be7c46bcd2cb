// The settings and statistics stores (".settings.json", ".stats.json").
#pragma once

#include "http/jsonbody.h"
#include "base/jsonfile.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {

struct settingsT {
  bool onboarded = false;
  bool clipboard = true;
  bool notify = true;            // arrival notifications while the window is not in front
  std::string theme = "system";  // "system", "light" or "dark"
  std::string name;              // the laptop's name shown to phones; "" for the computer's
  std::string folder;            // where uploads go; "" for the data folder
  // Keys of the stored file that this version does not know (an older or newer Kivo wrote them):
  // written back as they were.
  ojson others = ojson::object();
  bool operator==(const settingsT&) const = default;
};

// A theme the page knows.
bool isTheme(std::string_view theme);
// A name phones can show: 1 to 64 bytes, no control characters, not only spaces.
bool isLaptopName(std::string_view name);

struct statsT {
  int64_t toPhoneBytes = 0;
  int64_t toPhoneFiles = 0;
  int64_t fromPhoneBytes = 0;
  int64_t fromPhoneFiles = 0;
  int64_t since = 0;  // Unix seconds
  bool operator==(const statsT&) const = default;
};

// Decoding stored or posted JSON into a record: the record's own keys with a value of the right
// type replace the field; other keys, wrong types, non-objects and invalid JSON change nothing.
// Settings nested deeper than any record needs change nothing either (tooDeep).
bodyStatus mergeSettings(settingsT& s, std::string_view text);
void mergeStats(statsT& s, std::string_view text);
ojson settingsJSON(const settingsT& s);
ojson statsJSON(const statsT& s);
// The stored form: compact, keys in field order, no line feed. The later fields are written only
// when they differ from their defaults, and the keys kept from an older file come last.
std::string encodeSettings(const settingsT& s);
std::string encodeStats(const statsT& s);

void loadSettings();
settingsT getSettings();
// Merges text into the settings and rewrites ".settings.json", whatever the text held, except
// when it nests deeper than any record (tooDeep): then nothing changes and nothing is written.
bodyStatus updateSettings(std::string_view text);

void loadStats();
statsT getStats();
// Adds to the to-phone pair or the from-phone pair and rewrites ".stats.json".
void addStats(bool toPhone, int64_t bytes, int64_t files);

// Tests: both records back to their state before loading.
void resetSettingsStores();

}  // namespace kivo
