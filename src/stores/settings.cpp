/*
 * Holds the settings and statistics records in memory, each under its own mutex, and stores them
 * in ".settings.json" and ".stats.json". mergeSettings and mergeStats decode JSON key by key into
 * a record. settingsJSON and statsJSON build the stored form. Settings are written directly while
 * settingsMu is held. Statistics go through saveCoalesced with an encoder that takes statsMu
 * itself. addStats adds to the totals with saturation and then saves.
 */
#include "stores/settings.h"

#include "base/resets.h"

#include "base/clock.h"
#include "base/globals.h"
#include "http/jsonbody.h"

#include <limits>
#include <mutex>

namespace kivo {

namespace {

// The record is flat; a few levels leave room for what a later page may add beside it.
constexpr int kMaxSettingsDepth = 32;

std::mutex settingsMu;
settingsT settings;  // guarded by settingsMu, with the writing of ".settings.json"

std::mutex statsMu;
statsT stats;  // guarded by statsMu
fileSaver statsSaver;

// Parsing without exceptions; invalid text or a non-object becomes an empty object, so every later
// lookup finds nothing.
json parseObject(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (!v.is_object()) return json::object();
  return v;
}

void takeInt64(const json& obj, const char* key, int64_t& field) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  // Signed integers are taken as they are. Unsigned ones are taken only up to the int64 maximum,
  // so 2^63 leaves the field unchanged, as do floats and strings.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    field = it->get<int64_t>();
  } else if (it->is_number_unsigned() &&
             it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    field = static_cast<int64_t>(it->get<uint64_t>());
  }
}

// Totals stop at the largest value rather than wrap, whatever a damaged file started them at.
int64_t addSaturated(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // The sign of b tells which bound was passed: a = max-5 with b = 10 gives max.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

void saveSettingsLocked() {
  // Callers hold settingsMu, so two writes of the file never overlap.
  writeFileAtomic(dataPath(".settings.json"), encodeSettings(settings), 0644);
}

void saveStats() {
  // The encoder takes statsMu when it runs, so addStats calls this only after leaving its lock.
  saveCoalesced(statsSaver, dataPath(".stats.json"), 0644, [] {
    std::lock_guard lock(statsMu);
    return encodeStats(stats);
  });
}

}  // namespace

bool isTheme(std::string_view theme) { return theme == "system" || theme == "light" || theme == "dark"; }

bool isLaptopName(std::string_view name) {
  // The limit is 64 bytes, not characters.
  if (name.empty() || name.size() > 64) return false;
  bool seen = false;
  for (unsigned char c : name) {
    // Bytes from 0x80 up pass, so multi-byte UTF-8 names are accepted.
    if (c < 0x20 || c == 0x7F) return false;
    if (c != ' ') seen = true;
  }
  return seen;
}

bodyStatus mergeSettings(settingsT& s, std::string_view text) {
  std::vector<std::optional<bool>> found;
  // found holds one entry per key, in the order listed, which the indexes below follow.
  bodyStatus st = parseBooleans(text, {"onboarded", "clipboard", "notify"}, kMaxSettingsDepth, &found);
  if (st != bodyStatus::ok) return st;
  if (found[0]) s.onboarded = *found[0];
  if (found[1]) s.clipboard = *found[1];
  if (found[2]) s.notify = *found[2];
  // the reader above vouched for the depth, so the whole text can be read as a tree
  json obj = parseObject(text);
  // A value replaces its field only when it is a string the check accepts.
  auto text_ = [&](const char* key, std::string* field, bool (*ok)(std::string_view)) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string() && ok(it->get_ref<const std::string&>())) *field = it->get<std::string>();
  };
  text_("theme", &s.theme, isTheme);
  // An empty name is accepted and stands for the computer's own name.
  text_("name", &s.name, [](std::string_view n) { return n.empty() || isLaptopName(n); });
  text_("folder", &s.folder, [](std::string_view) { return true; });
  return st;
}

void mergeStats(statsT& s, std::string_view text) {
  json obj = parseObject(text);
  takeInt64(obj, "toPhoneBytes", s.toPhoneBytes);
  takeInt64(obj, "toPhoneFiles", s.toPhoneFiles);
  takeInt64(obj, "fromPhoneBytes", s.fromPhoneBytes);
  takeInt64(obj, "fromPhoneFiles", s.fromPhoneFiles);
  takeInt64(obj, "since", s.since);
}

ojson settingsJSON(const settingsT& s) {
  ojson v = ojson::object();
  v["onboarded"] = s.onboarded;
  v["clipboard"] = s.clipboard;
  // notify is written only when false, and theme only when not "system", which keeps the default
  // record short.
  if (!s.notify) v["notify"] = false;
  if (s.theme != "system") v["theme"] = s.theme;
  if (!s.name.empty()) v["name"] = s.name;
  if (!s.folder.empty()) v["folder"] = s.folder;
  for (auto& [k, val] : s.others.items()) {
    // A record key always wins over a same-named key kept in others.
    if (!v.contains(k)) v[k] = val;
  }
  return v;
}

ojson statsJSON(const statsT& s) {
  ojson v = ojson::object();
  v["toPhoneBytes"] = s.toPhoneBytes;
  v["toPhoneFiles"] = s.toPhoneFiles;
  v["fromPhoneBytes"] = s.fromPhoneBytes;
  v["fromPhoneFiles"] = s.fromPhoneFiles;
  v["since"] = s.since;
  return v;
}

std::string encodeSettings(const settingsT& s) { return jsonText(settingsJSON(s)); }
std::string encodeStats(const statsT& s) { return jsonText(statsJSON(s)); }

void loadSettings() {
  std::string text;
  if (!readFile(dataPath(".settings.json"), &text)) return;
  std::lock_guard lock(settingsMu);
  // A failed merge returns before others is touched.
  if (mergeSettings(settings, text) != bodyStatus::ok) return;
  ojson stored = ojson::parse(text, nullptr, false);
  if (!stored.is_object()) return;
  // The record's own keys are removed, so others keeps only keys this code does not read.
  for (const char* own : {"onboarded", "clipboard", "notify", "theme", "name", "folder"}) stored.erase(own);
  settings.others = std::move(stored);
}

settingsT getSettings() {
  std::lock_guard lock(settingsMu);
  return settings;
}

bodyStatus updateSettings(std::string_view text) {
  std::lock_guard lock(settingsMu);
  // a body that is not JSON changes nothing and still rewrites the file; only one nested past
  // any sensible record is refused
  bodyStatus st = mergeSettings(settings, text);
  // Written even when the body changed nothing.
  if (st != bodyStatus::tooDeep) saveSettingsLocked();
  return st;
}

void loadStats() {
  std::string text;
  bool have = readFile(dataPath(".stats.json"), &text);
  std::lock_guard lock(statsMu);
  if (have) mergeStats(stats, text);
  // With no file or no "since" value, the statistics start counting from the current wall-clock
  // time.
  if (stats.since == 0) stats.since = static_cast<int64_t>(wallSeconds());
}

statsT getStats() {
  std::lock_guard lock(statsMu);
  return stats;
}

void addStats(bool toPhone, int64_t bytes, int64_t files) {
  {
    std::lock_guard lock(statsMu);
    int64_t& b = toPhone ? stats.toPhoneBytes : stats.fromPhoneBytes;
    int64_t& f = toPhone ? stats.toPhoneFiles : stats.fromPhoneFiles;
    b = addSaturated(b, bytes);
    f = addSaturated(f, files);
  }
  // Saved after statsMu is released, because the encoder takes statsMu again.
  saveStats();
}

void resetSettingsStores() {
  {
    std::lock_guard lock(settingsMu);
    // others is cleared too; the files on disk are left as they are.
    settings = settingsT{};
  }
  std::lock_guard lock(statsMu);
  stats = statsT{};
}

namespace {
const bool registered = onReset(resetSettingsStores);
}

}  // namespace kivo
