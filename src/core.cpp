/*
 * Holds process-wide strings, joins names onto gDataDir, and reports the host name.
 */
#include "core.h"

#include <unistd.h>

std::string gDataDir;
std::string gKey;
std::string gID;
std::string gName;
std::string gCode;

std::string dataPath(std::string_view name) {
  std::string p = gDataDir;
  p += '/';
  p += name;
  return p;
}

std::string hostName() {
  char buf[256] = {};
  // "Laptop" stands in when the call fails or the name is empty.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "Laptop";
  return buf;
}
