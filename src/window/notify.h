// Arrival notifications from the window plug-in: the system's own, shown while the window is not
// in front, whose action opens the file. One twin per platform.
#pragma once

#include "desktop/hooks.h"

#include <cstdint>
#include <string>

namespace kivo {

// The notifyArrival hook: on the window's thread, nothing while the window is in front.
void notifyArrival(const arrivalNote& note);

// Shows note at once, window or not; false with the reason in why when the system would not.
bool showArrival(const arrivalNote& note, std::string* why);

// How the action opens the file (tests replace it).
extern void (*gOpenArrived)(const std::string& path);

}  // namespace kivo
