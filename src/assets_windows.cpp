#include "assets.h"

#if !__has_include("../web/font.woff2")
#error "web/font.woff2 is missing: run scripts/install-deps.sh (it fetches the font) and build again"
#endif
#ifndef KIVO_WEB_DIR
#error "KIVO_WEB_DIR must name the folder of the embedded files"
#endif

// Each file lands in a read-only data section of the executable between two symbols; the
// assembler reads it at build time. PE sections take their flags in this form ("d" data, "r" read
// only), and the assembler goes back to code afterwards, as PE knows no previous-section directive.
#define KIVO_EMBED(sym, file)                             \
  asm(".section .rdata$kivo_" #sym ",\"dr\"\n"            \
      ".balign 16\n"                                      \
      ".globl kivo_" #sym "_start\n"                      \
      "kivo_" #sym "_start:\n"                            \
      ".incbin \"" KIVO_WEB_DIR "/" file "\"\n"           \
      ".globl kivo_" #sym "_end\n"                        \
      "kivo_" #sym "_end:\n"                              \
      ".text\n")

KIVO_EMBED(page, "index.html");
KIVO_EMBED(font, "font.woff2");
#if KIVO_WITH_APP
KIVO_EMBED(app, "app/Kivo.apk");
#endif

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
