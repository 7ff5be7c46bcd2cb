// Which standard streams of the window program go to the parent's console.
#include "platform/console.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(consoleTest, onlyStreamsThatLeadNowhereGoToTheParentsConsole) {
  struct row {
    bool out, err;
    consolePlan want;
  } rows[] = {
      // a double-click or a terminal without redirection: both onto the console (when there is one)
      {false, false, {true, true, true}},
      // kivo.exe > log.txt: the file keeps the output, errors still show in the terminal
      {true, false, {true, false, true}},
      {false, true, {true, true, false}},
      // both redirected (the tests, a service wrapper): no console is touched
      {true, true, {false, false, false}},
  };
  for (const row& r : rows) EXPECT_EQ(planConsole(r.out, r.err), r.want) << r.out << r.err;
}
