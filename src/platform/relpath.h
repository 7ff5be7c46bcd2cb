// A relative path taken apart into the folder names it goes through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The names of rel ("a/b/c") in order. False, with nothing to go by, when one is empty, "." or
// "..", or holds one of alsoSeparators (characters the system takes for "/" as well).
bool relativeParts(std::string_view rel, std::string_view alsoSeparators, std::vector<std::string>* parts);

}  // namespace kivo
