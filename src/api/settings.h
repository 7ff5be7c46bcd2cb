// "/api/settings" and "/api/stats": the settings record, which only the laptop changes, and the
// transfer totals.
#pragma once

#include "http/exchange.h"

#include <string>

namespace kivo {

void handleSettings(request& r, response& w);
void handleStats(request& r, response& w);
// "/api/settings/folder": the folder dialog, and the chosen folder becomes the receive folder (or
// is refused as a post of it would be). A cancel changes nothing.
void handlePickReceiveFolder(request& r, response& w);

// Why folder cannot be the receive folder, in the user's words; "" when it can ("" itself, the
// data folder, always can).
std::string receiveFolderProblem(const std::string& folder);
// Puts the stored choices to work: the receive folder (unless KIVO_DIR names one) and the
// laptop's name. At start, once the stores are loaded, and after every change.
void applySettings();

}  // namespace kivo
