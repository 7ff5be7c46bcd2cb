// Selections of rows that a phone asked for as one zip, by the token derived from them: the zip's
// address stays the same for the same selection, so a cut download resumes at it, after a restart
// of the laptop's program too (they are kept in ".zipselections.json").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivo {

// Keeps names (sorted, without repeats) under their token, which it returns, and writes the table
// to its file. The table is bounded: the oldest selections go first, and none older than 30 days is loaded.
std::string keepSelection(std::vector<std::string> names);
std::optional<std::vector<std::string>> selectionOf(const std::string& token);

// Reads ".zipselections.json" at start; a damaged file is left out, with a line in the log.
void loadSelections();

// Forgets every selection (a registered reset); the file stays.
void resetSelections();

}  // namespace kivo
