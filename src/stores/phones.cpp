#include "stores/phones.h"

#include "base/clock.h"
#include "base/globals.h"
#include "base/jsonfile.h"
#include "base/resets.h"
#include "http/admission.h"
#include "http/reply.h"
#include "stores/phones_ua.h"
#include "stores/present.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace kivo {

namespace {

constexpr auto kPhonePresence = std::chrono::seconds(8);
constexpr auto kPhoneListed = std::chrono::minutes(15);
// A phone that keeps changing its browser's name must not grow the table without end.
constexpr size_t kMostPhones = 64;
constexpr size_t kMostNameBytes = 60;
// Each received name keeps its sender; the oldest go first past this many.
constexpr size_t kMostSenders = 20000;

// A phone's fetches of a row: answers still going, and when the last one ended.
struct fetchRecord {
  int open = 0;
  monoClock::time_point endedAt{};
};
// Fewer rows than this a phone fetches at once; past it, ended fetches go first.
constexpr size_t kMostFetches = 64;
constexpr auto kFetchAfterglow = std::chrono::seconds(10);

struct phoneRow {
  std::map<std::string, fetchRecord> fetches;
  std::string name;
  monoClock::time_point lastSeen{};
  long long seenWall = 0;
  std::string did;
  long long didAt = 0;
};

std::mutex phoneMu;
phoneState phone;                         // guarded by phoneMu
std::map<std::string, phoneRow> phones;   // guarded by phoneMu, keyed by phoneKey

std::mutex sendersMu;
std::map<std::string, std::string, std::less<>> senders;  // guarded by sendersMu: top-level name -> phone name
fileSaver sendersSaver;

std::string phoneKey(const request& r) { return hostOf(r.remoteAddr) + "\n" + header(r, "User-Agent"); }

// Cuts a name given from outside to a line of reasonable length, whole UTF-8 characters only.
std::string tidyName(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  s = s.substr(a, s.find_last_not_of(' ') - a + 1);
  if (s.size() > kMostNameBytes) {
    size_t cut = kMostNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  return s;
}

// The cookie's value as the page writes it: percent-encoded UTF-8.
std::string percentDecoded(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void forgetOldestLocked() {
  while (phones.size() > kMostPhones) {
    auto oldest = std::min_element(phones.begin(), phones.end(),
                                   [](auto const& a, auto const& b) { return a.second.lastSeen < b.second.lastSeen; });
    phones.erase(oldest);
  }
}

std::string sendersText() {
  std::lock_guard lk(sendersMu);
  return jsonText(json(senders));
}

}  // namespace

std::string phoneNameOf(const request& r) {
  std::string name = tidyName(header(r, "X-Kivo-Device"));
  if (name.empty()) name = tidyName(percentDecoded(cookie(r, "kivo_name")));
  if (name.empty()) name = browserPhoneName(header(r, "User-Agent"));
  return name;
}

void notePhone(const request& r) {
  if (isHost(r)) return;
  std::string name = phoneNameOf(r);
  std::string key = phoneKey(r);
  auto now = monoNow();
  long long wall = wallSeconds();
  std::lock_guard lock(phoneMu);
  phone.name = name;
  phone.seen = true;
  phone.lastSeen = now;
  phoneRow& row = phones[key];
  row.name = std::move(name);
  row.lastSeen = now;
  row.seenWall = wall;
  forgetOldestLocked();
}

phoneState readPhone() {
  std::lock_guard lock(phoneMu);
  return phone;
}

bool isPhoneActive(const phoneState& p, monoClock::time_point now) {
  return p.seen && now - p.lastSeen < kPhonePresence;
}

std::vector<seenPhone> phonesSeen() {
  auto now = monoNow();
  std::vector<std::pair<monoClock::time_point, seenPhone>> rows;
  {
    std::lock_guard lock(phoneMu);
    for (auto const& [key, row] : phones) {
      if (now - row.lastSeen > kPhoneListed) continue;
      rows.push_back({row.lastSeen, seenPhone{row.name, row.seenWall, now - row.lastSeen < kPhonePresence, row.did, row.didAt}});
    }
  }
  std::sort(rows.begin(), rows.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
  std::vector<seenPhone> out;
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

void notePhoneDid(const request& r, const std::string& what) {
  if (isHost(r)) return;
  std::string key = phoneKey(r);
  long long wall = wallSeconds();
  std::lock_guard lock(phoneMu);
  auto it = phones.find(key);
  if (it == phones.end()) return;
  it->second.did = what;
  it->second.didAt = wall;
}

std::shared_ptr<void> noteFetch(const request& r, std::vector<std::string> rows) {
  if (isHost(r) || rows.empty()) return nullptr;
  std::string key = phoneKey(r);
  {
    std::lock_guard lock(phoneMu);
    auto it = phones.find(key);
    if (it == phones.end()) return nullptr;
    auto& fetches = it->second.fetches;
    for (auto const& row : rows) ++fetches[row].open;
    for (auto f = fetches.begin(); f != fetches.end() && fetches.size() > kMostFetches;)
      f = f->second.open == 0 ? fetches.erase(f) : std::next(f);
  }
  // the phone's row may have gone (many phones) or been replaced meanwhile: then nothing is marked
  return std::shared_ptr<void>(nullptr, [key, rows = std::move(rows)](void*) {
    auto now = monoNow();
    std::lock_guard lock(phoneMu);
    auto it = phones.find(key);
    if (it == phones.end()) return;
    for (auto const& row : rows) {
      auto f = it->second.fetches.find(row);
      if (f == it->second.fetches.end()) continue;
      if (f->second.open > 0) --f->second.open;
      f->second.endedAt = now;
    }
  });
}

std::vector<std::string> fetchesOf(const request& r) {
  std::vector<std::string> out;
  if (isHost(r)) return out;
  auto now = monoNow();
  std::lock_guard lock(phoneMu);
  auto it = phones.find(phoneKey(r));
  if (it == phones.end()) return out;
  for (auto const& [row, f] : it->second.fetches)
    if (f.open > 0 || now - f.endedAt < kFetchAfterglow) out.push_back(row);
  return out;
}

std::string senderOf(const std::string& top) {
  std::lock_guard lk(sendersMu);
  auto it = senders.find(top);
  return it == senders.end() ? std::string() : it->second;
}

void noteSender(const request& r, const std::string& top) {
  if (isHost(r)) return;
  std::string name = phoneNameOf(r);
  {
    std::lock_guard lk(sendersMu);
    senders[top] = std::move(name);
    // names sort as they like, so past the bound an arbitrary one goes: it only loses its label
    while (senders.size() > kMostSenders) senders.erase(senders.begin());
  }
  saveCoalesced(sendersSaver, dataPath(".senders.json"), 0644, sendersText);
}

void loadSenders() {
  json v;
  if (!readJSONObject(dataPath(".senders.json"), &v)) return;
  std::map<std::string, std::string, std::less<>> m;
  for (auto& [top, name] : v.items())
    if (name.is_string()) m[top] = tidyName(name.get<std::string>());
  bool pruned = dropAbsent(m) > 0;
  {
    std::lock_guard lk(sendersMu);
    senders = std::move(m);
  }
  // written back at once, so that the next start reads the short record
  if (pruned) saveCoalesced(sendersSaver, dataPath(".senders.json"), 0644, sendersText);
}

void keepSendersAmong(const presentNames& there) {
  {
    std::lock_guard lk(sendersMu);
    if (dropGone(senders, there) == 0) return;
  }
  saveCoalesced(sendersSaver, dataPath(".senders.json"), 0644, sendersText);
}

void resetPhoneRecord() {
  {
    std::lock_guard lock(phoneMu);
    phone = phoneState{};
    phones.clear();
  }
  std::lock_guard lk(sendersMu);
  senders.clear();
}

namespace {
const bool registered = onReset(resetPhoneRecord);
}

}  // namespace kivo
