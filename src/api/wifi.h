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

// refused: the user said No to the prompt; unavailable: no prompt could be shown at all.
enum class elevation { running, refused, unavailable, ended };
// Starts the script through the system's consent prompt. Empty when no prompt could be shown;
// otherwise a watch, asked once a second while the result is awaited.
std::function<elevation()> startElevated(const std::string& script);
// What the "runas" shell verb's result says. A real Windows answers SE_ERR_ACCESSDENIED (5) when
// the user says No to the consent prompt (ShellExecuteEx's ERROR_CANCELLED) and other values of 32
// or less when no prompt could be shown (the program or the consent service missing, a policy);
// above 32 the script has started.
elevation runasOutcome(int shellResult);
// What pkexec's exit status says once it ended: 126 when the user dismissed the prompt, 127 when
// no authorisation could be asked for (no agent to show a prompt, or not allowed to ask).
elevation pkexecOutcome(int status);

// "Couldn't ask for administrator rights." and where it is said.
extern const char* const kOptimiseNoPrompt;

// The optimiser script's file name in the data folder, its bytes, and the message for a refused
// prompt.
extern const char* const kOptimiseScriptName;
extern const char* const kOptimiseRefused;
std::string optimiseScript(const optimisePaths& p, bool undo);

}  // namespace kivo
