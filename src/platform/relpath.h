// A relative path taken apart into the folder names it goes through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The names of rel ("a/b/c") in order. False, with nothing to go by, when one is empty, "." or
// "..", or holds one of alsoSeparators (characters the system takes for "/" as well).
bool relativeParts(std::string_view rel, std::string_view alsoSeparators, std::vector<std::string>* parts);

// Whether path is folder itself or lies below it, both absolute and without "." or ".." parts, as
// the system reports where an open file or folder lies. sep is the system's separator; caseless
// compares ASCII letters without case, as Windows names do.
bool pathWithin(std::string_view path, std::string_view folder, char sep, bool caseless);

// How a part of a path below a folder may be entered when it is opened without following links
// (the Windows twin asks this of every handle it opens on the way): never when it is a link or
// other reparse point, for only the first part, whose target is then checked to lie inside the
// folder, when the caller allows that.
enum class partVerdict { enter, refuse, checkTarget };
partVerdict judgePart(bool isReparsePoint, bool isFirst, bool firstLinkInside, bool isLast, bool isDirectory);

}  // namespace kivo
