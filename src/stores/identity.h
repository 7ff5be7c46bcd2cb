// The device key (".kivo_key") and the device identity (".kivo_id"): made once, kept in the data
// folder with mode 0600.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Unpadded URL-safe base64.
std::string base64url(std::string_view bytes);
// The device key, made and stored when missing or too short.
std::string loadDeviceKey();
// The device identity, made and stored when missing or too short.
std::string loadID();
// Reads a value file: the trimmed content when it is at least 8 bytes long, else a fresh value
// from make, written with mode 0600 (a failed write is ignored).
std::string loadValueFile(const std::string& name, std::string (*make)());

}  // namespace kivo
