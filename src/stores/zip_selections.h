// Selections of rows that a phone asked for as one zip, by the token derived from them: the zip's
// address stays the same for the same selection, so a cut download resumes at it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivo {

// Keeps names (sorted, without repeats) under their token, which it returns. The table is
// bounded: the oldest selections go first.
std::string keepSelection(std::vector<std::string> names);
std::optional<std::vector<std::string>> selectionOf(const std::string& token);

// Forgets every selection (a registered reset).
void resetSelections();

}  // namespace kivo
