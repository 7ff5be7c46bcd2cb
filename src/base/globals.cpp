#include "base/globals.h"

#include "platform/machine.h"

#include <mutex>

namespace kivo {

std::string gDataDir;
std::string gID;
std::string gName;

namespace {
std::mutex gSecretsMu;
std::string gKey;   // guarded by gSecretsMu
std::string gCode;  // guarded by gSecretsMu
}  // namespace

std::string deviceKey() {
  std::lock_guard lk(gSecretsMu);
  return gKey;
}

void setDeviceKey(std::string key) {
  std::lock_guard lk(gSecretsMu);
  gKey = std::move(key);
}

std::string pairCode() {
  std::lock_guard lk(gSecretsMu);
  return gCode;
}

void setPairCode(std::string code) {
  std::lock_guard lk(gSecretsMu);
  gCode = std::move(code);
}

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
