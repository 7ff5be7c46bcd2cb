#include "base/globals.h"

#include "platform/machine.h"

namespace kivo {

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
  std::string name = machineName();
  return name.empty() ? "Laptop" : name;
}

}  // namespace kivo
