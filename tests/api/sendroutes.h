// The routes as a download finds them, for the tests of "/f/" and "/zip/": fresh send counters,
// shared tables, push markers, settings and statistics, and the handlers in flight and done
// counted, since a serving thread counts its last piece just after the client has it.
#pragma once

#include "testutil.h"
#include "stores/push.h"
#include "stores/sending.h"
#include "stores/settings.h"
#include "stores/shared.h"

#include <atomic>
#include <random>
#include <string>

class sendRoutesTest : public routesServerTest {
 protected:
  explicit sendRoutesTest(std::string key) : routesServerTest(std::move(key)) {}
  void prepare() override {
    resetSending();
    resetSharedTables();
    resetPush();
    resetSettingsStores();
    loadSettings();
    loadStats();
  }
  handlerFn wrap(handlerFn routes) override {
    return [this, routes](request& r, response& w) {
      ++inflight;
      routes(r, w);
      --inflight;
      ++served;
    };
  }
  std::atomic<int> inflight{0}, served{0};
};

// n bytes of no pattern a wrong offset could match, the same for the same seed.
inline std::string seededBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}
