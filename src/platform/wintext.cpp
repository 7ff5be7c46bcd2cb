/*
 * Builds the texts used to start other programs. quoteArg wraps one argument so the standard
 * parser reads it back unchanged, commandLine joins the quoted arguments with spaces, and
 * helperPath turns a bare helper name into a full path inside the system or Windows folder.
 */
#include "platform/wintext.h"

namespace kivo {

std::string quoteArg(std::string_view arg) {
  // An argument with no space, tab, newline, vertical tab or quote is passed as it is; an empty
  // one still gets quotes so it stays an argument.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // backslashes count only before a quote: there each must be doubled, and the quote escaped
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string helperPath(std::string_view name, std::string_view systemDir, std::string_view windowsDir) {
  if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos) return std::string(name);
  std::string file(name);
  size_t dot = file.rfind('.');
  // Only a name with no dot at all gets .exe: netsh becomes netsh.exe, while explorer.exe stays as
  // it is and is then matched in ASCII lower case.
  if (dot == std::string::npos) file += ".exe";
  std::string lower = file;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view dir = lower == "explorer.exe" ? windowsDir : systemDir;
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  return out + file;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (auto const& a : argv) {
    if (!out.empty()) out.push_back(' ');
    out += quoteArg(a);
  }
  return out;
}

}  // namespace kivo
