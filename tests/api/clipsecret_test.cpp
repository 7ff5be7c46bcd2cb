// Clipboard contents that their owner marked private are not shared: each marker, on its own.
#include "api/clipsecret.h"

#include <gtest/gtest.h>

using namespace kivo;

using namespace std::string_literals;

TEST(clipSecret, eachMarkerOnItsOwn) {
  auto with = [](auto set) {
    clipMarkers m;
    set(m);
    return m;
  };
  struct {
    const char* name;
    clipMarkers m;
    bool secret;
  } rows[] = {
      {"no marker", clipMarkers{}, false},
      {"excluded from monitoring", with([](clipMarkers& m) { m.excludeFromMonitoring = true; }), true},
      {"viewers told to ignore it", with([](clipMarkers& m) { m.viewerIgnore = true; }), true},
      {"not for history", with([](clipMarkers& m) { m.canIncludeInHistory = 0; }), true},
      {"history allowed", with([](clipMarkers& m) { m.canIncludeInHistory = 1; }), false},
      {"not for the cloud", with([](clipMarkers& m) { m.canUploadToCloud = 0; }), true},
      {"cloud allowed", with([](clipMarkers& m) { m.canUploadToCloud = 1; }), false},
      {"history and cloud allowed", with([](clipMarkers& m) { m.canIncludeInHistory = 1; m.canUploadToCloud = 1; }),
       false},
      {"the hint says secret", with([](clipMarkers& m) { m.passwordManagerHint = "secret"; }), true},
      {"the hint ends in a NUL", with([](clipMarkers& m) { m.passwordManagerHint = "secret\0"s; }), true},
      {"the hint ends in a line feed", with([](clipMarkers& m) { m.passwordManagerHint = "secret\n"; }), true},
      {"the hint says something else", with([](clipMarkers& m) { m.passwordManagerHint = "public"; }), false},
      {"the hint is empty", with([](clipMarkers& m) { m.passwordManagerHint = ""; }), false},
      {"the hint is a longer word", with([](clipMarkers& m) { m.passwordManagerHint = "secretive"; }), false},
  };
  for (auto const& r : rows) EXPECT_EQ(isSecretClip(r.m), r.secret) << r.name;
}
