/*
 * Builds a display name from a User-Agent string by plain substring searches. browserOf picks the
 * first matching token and systemOf the first matching system; for Android, androidModel pulls the
 * device model out of the parenthesised part. browserPhoneName joins whichever pieces were found.
 */
#include "stores/phones_ua.h"

#include <array>
#include <utility>

namespace kivo {

namespace {

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The browser, the most specific first: most of them also call themselves Chrome or Safari.
std::string_view browserOf(std::string_view ua) {
  // Order decides, because the loop stops at the first hit: an Edge string carrying both "Edg/"
  // and "Chrome/" reads as Edge.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTokens{{
      {"SamsungBrowser/", "Samsung Internet"},
      {"EdgA/", "Edge"},
      {"EdgiOS/", "Edge"},
      {"Edg/", "Edge"},
      {"OPR/", "Opera"},
      {"FxiOS/", "Firefox"},
      {"Firefox/", "Firefox"},
      {"CriOS/", "Chrome"},
      {"HeadlessChrome/", "Chrome"},
      {"Chrome/", "Chrome"},
      {"Safari/", "Safari"},
  }};
  for (auto const& [token, name] : kTokens)
    if (has(ua, token)) return name;
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The model an Android browser names after its version ("Android 14; Pixel 8 Build/…)"), or empty:
// browsers that hide it say "K", and a model is only worth showing when it reads like one.
std::string_view androidModel(std::string_view ua) {
  size_t at = ua.find("Android");
  if (at == std::string_view::npos) return {};
  size_t semi = ua.find(';', at);
  size_t close = ua.find(')', at);
  // The model must lie after the first ';' and before the first ')' that follow "Android";
  // otherwise there is no model.
  if (semi == std::string_view::npos || close == std::string_view::npos || semi > close) return {};
  // Example: "Android 14; Pixel 8 Build/AP1A)" gives " Pixel 8 Build/AP1A", which is cut to "
  // Pixel 8" and trimmed to "Pixel 8". "Android 10; K)" gives "K", which is too short, so the
  // result is empty.
  std::string_view model = ua.substr(semi + 1, close - semi - 1);
  if (size_t more = model.find(';'); more != std::string_view::npos) model = model.substr(0, more);
  if (size_t build = model.find(" Build/"); build != std::string_view::npos) model = model.substr(0, build);
  model = trim(model);
  if (model.size() < 2 || model.size() > 40 || model == "wv" || model == "Mobile" || model.starts_with("rv:")) return {};
  for (char c : model)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '<' || c == '>') return {};
  return model;
}

std::string_view systemOf(std::string_view ua) {
  // The first test wins, so a string holding "Android" and "Linux" reads as Android, and one
  // holding "iPhone" and "Mac OS X" reads as iPhone.
  if (has(ua, "iPhone")) return "iPhone";
  if (has(ua, "iPad")) return "iPad";
  if (has(ua, "Android")) return "Android";
  if (has(ua, "CrOS")) return "Chromebook";
  if (has(ua, "Windows")) return "Windows";
  if (has(ua, "Macintosh") || has(ua, "Mac OS X")) return "Mac";
  if (has(ua, "Linux") || has(ua, "X11")) return "Linux";
  return {};
}

}  // namespace

std::string browserPhoneName(std::string_view ua) {
  std::string_view browser = browserOf(ua);
  std::string_view system = systemOf(ua);
  std::string_view model = system == "Android" ? androidModel(ua) : std::string_view();
  // A model is found only for Android. An unknown browser with a known system reads "Android
  // browser"; a known browser with no system reads as its name alone.
  if (browser.empty() && system.empty()) return "Phone (browser)";
  if (browser.empty()) browser = "browser";
  if (!model.empty()) return std::string(model) + "'s " + std::string(browser);
  if (system.empty()) return std::string(browser);
  return std::string(system) + " " + std::string(browser);
}

}  // namespace kivo
