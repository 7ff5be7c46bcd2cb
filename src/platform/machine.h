// What the program reads from the machine and the account it runs under. One twin per platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo {

// The program's arguments, the program's own name first, as UTF-8 whatever the system handed
// main in (Windows gives it the narrow code page, which loses names outside it).
std::vector<std::string> programArguments(int argc, char** argv);

// The machine's network name; "" when it has none or it cannot be read.
std::string machineName();

// The account's home folder: the HOME variable, else the account's record; "" when neither says.
std::string homeFolder();

// An environment variable's value as UTF-8; "" when it is not set.
std::string envValue(const char* name);

// path made absolute against the working folder, since the instance a path is handed to has a
// working folder of its own. Unchanged when empty, already absolute, or the folder is unknown.
std::string absolutePath(const std::string& path);

// The processors this program may run on: its affinity, so a program held to two of a machine's
// eight counts two. At least 1.
unsigned usableProcessors();

// A moment in the local time zone, with the zone's offset from UTC at that moment.
struct localTime {
  int year = 0, month = 0, day = 0;  // month and day count from 1
  int hour = 0, minute = 0, second = 0;
  int64_t utcOffset = 0;  // seconds east of UTC
};
localTime toLocalTime(int64_t unixSeconds);

}  // namespace kivo
