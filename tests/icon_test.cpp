// The program's icon, drawn in code.
#include "icon.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(icon, shapeAndColoursHoldAtEverySize) {
  EXPECT_TRUE(drawIcon(0).empty());
  EXPECT_TRUE(drawIcon(-3).empty());
  for (int size : {16, 32, 48, 256}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> px = drawIcon(size);
    ASSERT_EQ(px.size(), static_cast<size_t>(size) * size * 4);
    auto at = [&](double fx, double fy) {
      int x = static_cast<int>(fx * size), y = static_cast<int>(fy * size);
      return &px[(static_cast<size_t>(y) * size + x) * 4];
    };
    EXPECT_EQ(at(0, 0)[3], 0) << "rounded corner is see-through";
    EXPECT_EQ(at(0.99, 0.99)[3], 0);
    EXPECT_EQ(at(0.5, 0.1)[3], 255) << "body is opaque";
    // violet near the top left, mint near the bottom right, white on the arrows
    const uint8_t* tl = at(0.15, 0.15);
    EXPECT_GT(tl[2], tl[1]);
    const uint8_t* br = at(0.85, 0.85);
    EXPECT_GT(br[1], br[0]);
    const uint8_t* arrow = at(0.5, 0.38);
    if (size >= 32) {
      EXPECT_GE(std::min({arrow[0], arrow[1], arrow[2]}), 240);
    }
  }
}
