#include "platform/assets.h"

namespace kivo {

#ifndef KIVO_WEB_DIR
#error "KIVO_WEB_DIR must name the folder of the embedded files"
#endif

// Each file lands in read-only data between two symbols; the assembler reads it at build time.
// The section syntax is ELF's: a Windows build embeds the files as resources instead.
#define KIVO_EMBED(sym, file)                                \
  asm(".section .rodata.kivo_" #sym ",\"a\",@progbits\n"     \
      ".balign 16\n"                                         \
      ".globl kivo_" #sym "_start\n"                         \
      ".hidden kivo_" #sym "_start\n"                        \
      "kivo_" #sym "_start:\n"                               \
      ".incbin \"" KIVO_WEB_DIR "/" file "\"\n"              \
      ".globl kivo_" #sym "_end\n"                           \
      ".hidden kivo_" #sym "_end\n"                          \
      "kivo_" #sym "_end:\n"                                 \
      ".previous\n")

KIVO_EMBED(page, "index.html");
KIVO_EMBED(font, "font.woff2");
#if KIVO_WITH_APP
KIVO_EMBED(app, "app/Kivo.apk");
#endif

}  // namespace kivo
