// The device key (".kivo_key") and the device identity (".kivo_id"): made once, kept in the data
// folder with mode 0600.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Unpadded URL-safe base64.
std::string base64url(std::string_view bytes);
// The device key, made and stored when missing or too short. A key that cannot be stored (a data
// folder that cannot be written) serves this run only, and says so in the log.
std::string loadDeviceKey();
// A new device key, stored in place of the old one: every phone must pair again. False in *kept
// when it could not be stored (it serves this run only).
std::string renewDeviceKey(bool* kept);
// Whether the key in use is the one stored in the data folder.
bool deviceKeyKept();
// The device identity, made and stored when missing or too short.
std::string loadID();
// Reads a value file: the trimmed content when it is at least 8 bytes long, else a fresh value
// from make, written with mode 0600 (a failed write is ignored).
std::string loadValueFile(const std::string& name, std::string (*make)(), bool* kept = nullptr);

}  // namespace kivo
