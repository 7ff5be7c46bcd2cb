#include "platform/assets.h"

namespace kivo {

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

}  // namespace kivo
