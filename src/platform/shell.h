// Thin wrappers over the desktop's shell: each starts its program without a terminal window,
// never waits for it, and ignores a failure to start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

void openURL(const std::string& url);
void openFolder(const std::string& path);
void revealFile(const std::string& path);

// Runs a shell verb on a file: "open" opens it with its default application, "runas" runs it with
// administrator rights. Returns a value above 32 when the program was started, 32 or less when not.
int shellExecute(const std::string& verb, const std::string& file, const std::string& params);

// Runs argv (searched in PATH) without a window, its standard output captured (with its standard
// error when withErrors, else that goes nowhere, as does its input), and waits for it. The exit
// status, or -1 with the reason in err when it could not be started or was killed.
int runCapture(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr,
               bool withErrors = false);

// A console program's captured output as UTF-8. Windows programs print in the console's code page,
// which the started program inherits from the system, not ours; elsewhere the output already is
// UTF-8 (bytes that are not become U+FFFD).
std::string consoleText(std::string_view bytes);

// Starts argv[0] (searched in PATH) with standard streams on /dev/null and reaps it in the
// background. False when it could not be started.
bool spawnDetached(const std::vector<std::string>& argv);

}  // namespace kivo
