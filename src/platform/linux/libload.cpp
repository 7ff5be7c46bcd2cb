/*
 * Opens libraries with every symbol bound at once and kept private, and looks up their functions.
 */
#include "platform/linux/libload.h"

#include <dlfcn.h>

namespace kivo {

void* openLibrary(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

void* librarySymbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace kivo
