// A window plug-in as an older program left it beside a program that updated itself: the program
// must not install it. Installing it would be a fault the test sees (the process ends).
#include <cstdlib>

extern "C" const char* desktopVersion() { return "2.2.9"; }
extern "C" void installDesktop() { std::abort(); }
