/*
 * Thin wrappers over dlopen and dlsym for loading shared libraries.
 */
#include "libload_linux.h"

#include <dlfcn.h>

void* openLibrary(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

void* librarySymbol(void* library, const char* name) { return dlsym(library, name); }
