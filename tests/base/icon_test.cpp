// The program's icon, drawn in code.
#include "base/icon.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kivo;

// drawIcon gives size×size RGBA pixels, four bytes each, row by row, and nothing for a size of
// zero or below. The lambda turns fractions of the side into a pixel: at size 16, at(0.15, 0.15)
// is x = y = 2, so bytes (2·16+2)·4 = 136 onward.
TEST(icon, shapeAndColoursHoldAtEverySize) {
  EXPECT_TRUE(drawIcon(0).empty());
  EXPECT_TRUE(drawIcon(-3).empty());
  for (int size : {16, 32, 48, 256}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> px = drawIcon(size);
    // For 256 this is 256·256·4 = 262144 bytes.
    ASSERT_EQ(px.size(), static_cast<size_t>(size) * size * 4);
    auto at = [&](double fx, double fy) {
      int x = static_cast<int>(fx * size), y = static_cast<int>(fy * size);
      return &px[(static_cast<size_t>(y) * size + x) * 4];
    };
    // Byte 3 of a pixel is its alpha.
    EXPECT_EQ(at(0, 0)[3], 0) << "rounded corner is see-through";
    EXPECT_EQ(at(0.99, 0.99)[3], 0);
    EXPECT_EQ(at(0.5, 0.1)[3], 255) << "body is opaque";
    // violet near the top left, mint near the bottom right, white on the arrows
    const uint8_t* tl = at(0.15, 0.15);
    // Blue over green near the top left, green over red near the bottom right.
    EXPECT_GT(tl[2], tl[1]);
    const uint8_t* br = at(0.85, 0.85);
    EXPECT_GT(br[1], br[0]);
    const uint8_t* arrow = at(0.5, 0.38);
    // Below 32 px the near-white check is left to the sixteen-pixel test, which samples exact
    // rows.
    if (size >= 32) {
      EXPECT_GE(std::min({arrow[0], arrow[1], arrow[2]}), 240);
    }
  }
}

// At 16 px the two shafts are whole white rows with a row of ground between them, not grey smears.
TEST(icon, sharpAtSixteenPixels) {
  std::vector<uint8_t> px = drawIcon(16);
  auto at = [&](int x, int y) { return &px[(static_cast<size_t>(y) * 16 + x) * 4]; };
  // Columns 6 to 9: rows 6 and 9 must be nearly white in every channel, and row 8 must have some
  // channel at 200 or less.
  for (int x = 6; x <= 9; ++x) {
    for (int y : {6, 9}) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      EXPECT_GE(std::min({at(x, y)[0], at(x, y)[1], at(x, y)[2]}), 250) << "a shaft";
    }
    EXPECT_LE(std::min({at(x, 8)[0], at(x, 8)[1], at(x, 8)[2]}), 200) << "ground between the shafts at " << x;
  }
}

// An ICO file starts with a six-byte header (reserved 0, type 1, image count), then one 16-byte
// entry per image holding its width byte, bit count at +6, data length at +8 and data offset at
// +12.
TEST(icon, iconFileHoldsEachSizeAsAPNG) {
  const std::vector<int> sizes = {16, 32, 256};
  std::string ico = iconFile(sizes);
  auto le = [&](size_t at, int bytes) {
    uint32_t v = 0;
    // Little-endian: reading from the last byte down, the bytes 01 00 give 1.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(ico[at + i]);
    return v;
  };
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(0, 2), 0u);
  EXPECT_EQ(le(2, 2), 1u) << "an icon, not a cursor";
  ASSERT_EQ(le(4, 2), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    size_t e = 6 + 16 * i;
    uint32_t side = static_cast<unsigned char>(ico[e]);
    // A width byte cannot hold 256, so 0 is read as 256.
    EXPECT_EQ(side == 0 ? 256u : side, static_cast<uint32_t>(sizes[i]));
    EXPECT_EQ(le(e + 6, 2), 32u);
    uint32_t len = le(e + 8, 4), off = le(e + 12, 4);
    // Checked before substr, so a bad offset or length fails here instead of cutting a wrong
    // slice.
    ASSERT_LE(static_cast<size_t>(off) + len, ico.size());
    std::string png = ico.substr(off, len);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // the PNG header's width and height, big-endian
    auto be = [&](size_t at) {
      return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
             (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
             (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
             static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
    };
    // After the eight-byte PNG signature come the IHDR chunk's length and type, four bytes each,
    // so width sits at 16 and height at 20.
    EXPECT_EQ(be(16), static_cast<uint32_t>(sizes[i]));
    EXPECT_EQ(be(20), static_cast<uint32_t>(sizes[i]));
  }
}
