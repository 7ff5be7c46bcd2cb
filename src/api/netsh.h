// The reader of the Windows interface listing.
#pragma once

#include "api/wifireport.h"

#include <string>
#include <string_view>

namespace kivo {

// The report from the text of `netsh wlan show interfaces`: by its English key names (matched with
// case), or, when there are none (Windows in another language), by the values' shapes and order.
linkInfo parseNetsh(std::string_view text);

}  // namespace kivo
