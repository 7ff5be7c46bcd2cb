// Files built into the executable: nothing of these is read from disk at run time. Each platform's
// twin puts them into the executable in its object format's own way.
#pragma once

#include <string_view>

namespace kivo {

// The whole of web/index.html.
std::string_view embeddedPage();
// The whole of web/font.woff2.
std::string_view embeddedFont();
// The phone app's package, web/app/Kivo.apk; empty in a build made without one.
std::string_view embeddedApp();

}  // namespace kivo
