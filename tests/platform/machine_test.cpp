// What the program reads from the machine: here, the processors it may run on, which set how
// many threads read a zip ahead of its sending.
#include "platform/machine.h"
#include "testsys.h"
#include "testutil.h"

#include <thread>

using namespace kivo;

namespace {

// The count follows the program's processor set, not the machine's: a program held to one of
// them counts one, and counts them all again once let go.
TEST(usableProcessors, followTheProgramsProcessorSet) {
  unsigned all = usableProcessors();
  EXPECT_GE(all, 1u);
  if (unsigned machine = std::thread::hardware_concurrency(); machine > 0) {
    EXPECT_LE(all, machine);
  }
  ASSERT_TRUE(holdToOneProcessor()) << "the system refused to hold the program to one processor";
  unsigned held = usableProcessors();
  releaseProcessors();
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(usableProcessors(), all);
}

}  // namespace
