// Values fixed before the first request is served and only read afterwards, and the two that
// change while serving.
#pragma once

#include "version.h"

#include <string>
#include <string_view>

namespace kivo {

inline constexpr int kPort = 8765;

extern std::string gDataDir;   // the data folder, no trailing slash
extern std::string gID;        // the device identity
extern std::string gName;      // the laptop name

// The device key: new when the laptop's user disconnects every phone.
std::string deviceKey();
void setDeviceKey(std::string key);
// The pairing code: new when too many wrong codes come in.
std::string pairCode();
void setPairCode(std::string code);

// A file of the data folder.
std::string dataPath(std::string_view name);

// The receive folder: where uploads are saved and whose entries the list offers. The data folder
// unless the laptop's user chose another in the settings; it can change while serving, so it is
// read through these and never kept.
std::string filesDir();
// An entry of the receive folder.
std::string filesPath(std::string_view name);
// "" goes back to the data folder.
void setFilesDir(const std::string& dir);

// The name phones see: the one the laptop's user chose, or gName.
std::string laptopName();
// "" goes back to gName.
void setLaptopName(const std::string& name);

// The laptop name: the host name, or "Laptop" when it is empty or unreadable.
std::string hostName();

}  // namespace kivo
