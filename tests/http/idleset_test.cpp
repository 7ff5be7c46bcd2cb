// Which readiness set a connection waits in.
#include "http/idleset.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kivo;

// Every set takes its share of the sockets a system hands out, whatever their common factor; and
// a socket always goes back to the same set.
TEST(idleSetFor, spreadsTheSocketsOfEverySystemOverAllSets) {
  struct {
    const char* system;
    osSocket first, step;
  } cases[] = {
      {"Linux: consecutive descriptors", 5, 1},
      {"Windows: multiples of 4", 0x1a4, 4},
      {"Windows, after many closes", 0x2f0c, 8},
      {"a larger common factor", 64, 16},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.system);
    for (size_t sets : {size_t{1}, size_t{4}, size_t{6}}) {
      std::vector<int> per(sets);
      constexpr int kSockets = 256;
      for (int i = 0; i < kSockets; ++i) {
        osSocket s = c.first + c.step * i;
        size_t at = idleSetFor(s, sets);
        ASSERT_LT(at, sets);
        EXPECT_EQ(idleSetFor(s, sets), at);
        ++per[at];
      }
      // an even spread gives each set kSockets / sets; none may have less than half of that
      for (size_t i = 0; i < sets; ++i) EXPECT_GE(per[i], kSockets / static_cast<int>(sets) / 2) << "set " << i << " of " << sets;
    }
  }
}
