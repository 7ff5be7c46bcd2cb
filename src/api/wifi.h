// The system's side of the network tools: reading the Wi-Fi link and starting the optimiser's
// script with administrator rights. One twin per platform.
#pragma once

#include "api/wifireport.h"
#include "api/optimise.h"

#include <functional>
#include <string>

namespace kivo {

// The current link, with Verdict "unknown" and the failure tip when the system tool failed.
linkInfo wifiLink();

enum class elevation { running, refused, ended };
// Starts the script through the system's consent prompt. Empty when the start failed or the
// prompt was refused at once; otherwise a watch, asked once a second while the result is awaited.
std::function<elevation()> startElevated(const std::string& script);

// The optimiser script's file name in the data folder, its bytes, and the message for a refused
// prompt.
extern const char* const kOptimiseScriptName;
extern const char* const kOptimiseRefused;
std::string optimiseScript(const optimisePaths& p, bool undo);

}  // namespace kivo
