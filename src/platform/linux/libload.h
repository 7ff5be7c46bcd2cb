#pragma once

#include <mutex>

namespace kivo {

// Libraries the program calls only now and then are opened on first use rather than linked: each
// library mapped and relocated before main costs every start, even one that never needs it.

// The library by its soname, opened privately; null when it is not installed.
void* openLibrary(const char* soname);
// A function of an opened library; null when the library lacks it.
void* librarySymbol(void* library, const char* name);

// Fills one function pointer of a table; false when the library lacks it.
template <typename F>
bool bindFunction(void* library, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(librarySymbol(library, name));
  return *fn != nullptr;
}

// The table of one library, opened and filled by bindAll on the first call from any thread; null,
// then and ever after, when the library or one of its functions is missing. The table lives in
// this template's statics, so each library needs a table type of its own.
template <typename Table>
const Table* loadLibraryOnce(const char* soname, bool (*bindAll)(void* library, Table& table)) {
  static Table table;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [&] {
    if (void* library = openLibrary(soname)) ok = bindAll(library, table);
  });
  return ok ? &table : nullptr;
}

}  // namespace kivo
