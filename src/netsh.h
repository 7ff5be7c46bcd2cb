// The reader of the Windows interface listing.
#pragma once

#include "linkinfo.h"

#include <string>
#include <string_view>

// The report from the text of `netsh wlan show interfaces` (English key names, matched with case).
linkInfo parseNetsh(std::string_view text);
