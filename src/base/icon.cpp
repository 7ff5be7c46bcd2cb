#include "base/icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>

namespace kivo {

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

// Two arrows passing each other: one thing going to the phone, one coming back. Each has its head
// on its outer side only, so the two never touch; the shafts sit on pixel rows 6 and 9 of 16 and
// are two pixels thick there, so the smallest icon stays sharp rather than grey. The page's logo
// (web/index.html) is the same drawing.
bool onArrows(float x, float y) {
  const float w = 0.0625f;
  const float top = 6.5f / 16, bottom = 9.5f / 16;
  return segment(x, y, 0.28f, top, 0.72f, top) < w || segment(x, y, 0.72f, top, 0.58f, top - 0.14f) < w ||
         segment(x, y, 0.72f, bottom, 0.28f, bottom) < w || segment(x, y, 0.28f, bottom, 0.42f, bottom + 0.14f) < w;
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

namespace {

void appendLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string pngOf(const std::vector<uint8_t>& rgba, int size) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = p ? png_create_info_struct(p) : nullptr;
  if (!info || setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, info ? &info : nullptr);
    return {};
  }
  png_set_write_fn(
      p, &out,
      [](png_structp pp, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(pp))->append(reinterpret_cast<const char*>(data), n);
      },
      [](png_structp) {});
  png_set_IHDR(p, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  for (int y = 0; y < size; ++y)
    png_write_row(p, const_cast<png_bytep>(rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(size) * 4));
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

}  // namespace

std::string iconPNG(int size) { return pngOf(drawIcon(size), size); }

std::string iconFile(const std::vector<int>& sizes) {
  std::vector<std::string> images;
  for (int s : sizes) images.push_back(pngOf(drawIcon(s), s));
  std::string out;
  appendLE(out, 0, 2);  // reserved
  appendLE(out, 1, 2);  // an icon, not a cursor
  appendLE(out, static_cast<uint32_t>(images.size()), 2);
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    int s = sizes[i];
    out += static_cast<char>(s >= 256 ? 0 : s);  // 0 stands for 256
    out += static_cast<char>(s >= 256 ? 0 : s);
    out += '\0';  // no palette
    out += '\0';
    appendLE(out, 1, 2);   // colour planes
    appendLE(out, 32, 2);  // bits per pixel
    appendLE(out, static_cast<uint32_t>(images[i].size()), 4);
    appendLE(out, offset, 4);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (auto const& img : images) out += img;
  return out;
}

}  // namespace kivo
