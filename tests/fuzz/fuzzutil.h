// What every fuzz target shares: a data folder of its own for the whole run, made once.
#pragma once

#include "base/globals.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

using namespace kivo;

inline std::string fuzzDataDir() {
  static const std::string dir = [] {
    auto base = std::filesystem::temp_directory_path() / "kivo-fuzz";
    std::filesystem::create_directories(base);
    // one folder per process, so parallel fuzz jobs never share stores
    auto d = base / std::to_string(reinterpret_cast<uintptr_t>(&base) ^ static_cast<uintptr_t>(std::rand()));
    std::filesystem::create_directories(d);
    gDataDir = d.string();
    return gDataDir;
  }();
  return dir;
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}
