// Which entries of a folder are the user's own content: what the list and a shared folder offer.
#pragma once

#include <string_view>

namespace kivo {

// False for names beginning with "." (the program's own files, and what Linux file managers hide),
// for the files Explorer keeps in folders for itself ("desktop.ini", "Thumbs.db", in any case),
// and for entries the system marks hidden or system (systemHidden: Windows' attributes; Linux has
// none). None of them is something the user put there to send.
bool shownToUsers(std::string_view name, bool systemHidden);

// Whether a file the program creates is marked hidden on Windows, so that Explorer hides the
// program's own files in the data folder as Linux file managers do: names beginning with ".".
bool hiddenOnCreation(std::string_view path);

}  // namespace kivo
