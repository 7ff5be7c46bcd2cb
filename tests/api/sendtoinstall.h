// The file manager's entry points as this test program installs them for itself: the home and the
// data places are in the test's own folder, and the log there says what failed.
#pragma once

#include "testutil.h"

#include "api/update.h"
#include "base/log.h"

#include <cstdlib>
#include <string>

class sendToInstall : public dataDirTest {
 protected:
  void SetUp() override {
    dataDirTest::SetUp();
    ASSERT_TRUE(openLogs(dir));
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    exe = exePath(nullptr);
  }
  void TearDown() override {
    saved.restore();
    dataDirTest::TearDown();
  }
  keptEnv saved{"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"};
  std::string exe;
};
