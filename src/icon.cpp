#include "icon.h"

#include <algorithm>
#include <cmath>

namespace {

// Distances are in units of the icon's side, so one shape serves every size.
float roundedSquare(float x, float y) {
  const float half = 0.46f, radius = 0.2f;
  float qx = std::fabs(x - 0.5f) - (half - radius), qy = std::fabs(y - 0.5f) - (half - radius);
  float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - radius;
}

float segment(float x, float y, float ax, float ay, float bx, float by) {
  float px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  float t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
  float ex = px - dx * t, ey = py - dy * t;
  return std::sqrt(ex * ex + ey * ey);
}

// Two arrows passing each other: one thing going to the phone, one coming back.
bool onArrows(float x, float y) {
  const float w = 0.045f;
  return segment(x, y, 0.27f, 0.38f, 0.73f, 0.38f) < w || segment(x, y, 0.73f, 0.38f, 0.60f, 0.25f) < w ||
         segment(x, y, 0.73f, 0.38f, 0.60f, 0.51f) < w || segment(x, y, 0.73f, 0.62f, 0.27f, 0.62f) < w ||
         segment(x, y, 0.27f, 0.62f, 0.40f, 0.49f) < w || segment(x, y, 0.27f, 0.62f, 0.40f, 0.75f) < w;
}

}  // namespace

std::vector<uint8_t> drawIcon(int size) {
  if (size < 1) return {};
  std::vector<uint8_t> px(static_cast<size_t>(size) * size * 4);
  const int ss = 4;  // samples per pixel side, for smooth edges at small sizes
  for (int row = 0; row < size; ++row) {
    for (int col = 0; col < size; ++col) {
      int inside = 0, white = 0;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          float x = (col + (sx + 0.5f) / ss) / size, y = (row + (sy + 0.5f) / ss) / size;
          if (roundedSquare(x, y) > 0) continue;
          ++inside;
          if (onArrows(x, y)) ++white;
        }
      }
      // violet at the top left to mint at the bottom right, the page's two accents
      float t = (col + row) / (2.0f * size);
      float r = 0x9A + (0x4F - 0x9A) * t, g = 0x6B + (0xE3 - 0x6B) * t, b = 0xFF + (0xB5 - 0xFF) * t;
      float f = inside ? static_cast<float>(white) / inside : 0.0f;
      uint8_t* p = &px[(static_cast<size_t>(row) * size + col) * 4];
      p[0] = static_cast<uint8_t>(std::lround(r + (255 - r) * f));
      p[1] = static_cast<uint8_t>(std::lround(g + (255 - g) * f));
      p[2] = static_cast<uint8_t>(std::lround(b + (255 - b) * f));
      p[3] = static_cast<uint8_t>(inside * 255 / (ss * ss));
    }
  }
  return px;
}
