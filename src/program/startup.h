// Start-up: settles the data folder and the stores, holds the port or hands off to the instance
// that holds it, starts the background tasks, serves, and runs the window. Included by nothing
// but the program's entry point.
#pragma once

namespace kivo {

// Returns the exit status.
int kivoMain(int argc, char** argv);

}  // namespace kivo
