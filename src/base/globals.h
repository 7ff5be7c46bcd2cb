// Values fixed before the first request is served and only read afterwards.
#pragma once

#include "version.h"

#include <string>
#include <string_view>

namespace kivo {

inline constexpr int kPort = 8765;

extern std::string gDataDir;   // the data folder, no trailing slash
extern std::string gKey;       // the device key
extern std::string gID;        // the device identity
extern std::string gName;      // the laptop name
extern std::string gCode;      // the pairing code

// A file of the data folder.
std::string dataPath(std::string_view name);

// The laptop name: the host name, or "Laptop" when it is empty or unreadable.
std::string hostName();

}  // namespace kivo
