#include "platform/assets.h"

namespace kivo {

#if !__has_include("../../web/font.woff2")
#error "web/font.woff2 is missing: run scripts/install-deps.sh (it fetches the font) and build again"
#endif

// Set around the embedded files by the platform's twin, in its object format's own way.
extern "C" {
extern const char kivo_page_start[], kivo_page_end[];
extern const char kivo_font_start[], kivo_font_end[];
#if KIVO_WITH_APP
extern const char kivo_app_start[], kivo_app_end[];
#endif
}

namespace {
std::string_view span(const char* b, const char* e) { return {b, static_cast<size_t>(e - b)}; }
}  // namespace

std::string_view embeddedPage() { return span(kivo_page_start, kivo_page_end); }
std::string_view embeddedFont() { return span(kivo_font_start, kivo_font_end); }

std::string_view embeddedApp() {
#if KIVO_WITH_APP
  return span(kivo_app_start, kivo_app_end);
#else
  return {};
#endif
}

}  // namespace kivo
