#include "base/globals.h"

#include "base/resets.h"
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

namespace {
// Kept for the process's whole life, never destroyed: the beacon's tasks read the name while the
// process ends around them.
struct chosenValues {
  std::mutex mu;
  std::string filesDir;  // guarded by mu
  std::string name;      // guarded by mu
};
chosenValues& chosen() {
  static auto* c = new chosenValues;
  return *c;
}
}  // namespace

std::string filesDir() {
  std::lock_guard lock(chosen().mu);
  return chosen().filesDir.empty() ? gDataDir : chosen().filesDir;
}

std::string filesPath(std::string_view name) {
  std::string p = filesDir();
  p += '/';
  p += name;
  return p;
}

void setFilesDir(const std::string& dir) {
  std::lock_guard lock(chosen().mu);
  chosen().filesDir = dir;
}

std::string laptopName() {
  std::lock_guard lock(chosen().mu);
  return chosen().name.empty() ? gName : chosen().name;
}

void setLaptopName(const std::string& name) {
  std::lock_guard lock(chosen().mu);
  chosen().name = name;
}

namespace {
const bool registered = onReset([] {
  setFilesDir("");
  setLaptopName("");
});
}  // namespace

std::string hostName() {
  std::string name = machineName();
  return name.empty() ? "Laptop" : name;
}

}  // namespace kivo
