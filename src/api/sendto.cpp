#include "api/sendto.h"

#include "api/optimise.h"
#include "platform/shellverb.h"
#include "platform/wintext.h"

namespace kivo {

std::string contextMenuCommand(const std::string& exe) { return "\"" + exe + "\" \"%1\""; }

// Explorer runs a verb through its DropTarget when it has one, and then not its command line (the
// system's own registrations carry both the same way). The command stays as the verb's plain
// form, for a shell or a program that runs only command lines: there one Kivo starts per item and
// hands its path over, as before. How Explorer runs each form: platform/windows/shellverb.cpp.
std::vector<registryValue> contextMenuValues(const std::string& exe) {
  std::vector<registryValue> out;
  for (const char* type : {"*", "Directory"}) {
    std::string key = std::string("Software\\Classes\\") + type + "\\shell\\Kivo";
    out.push_back({key, "", kMenuText});
    out.push_back({key, "Icon", exe + ",0"});
    out.push_back({key, "MultiSelectModel", "Player"});
    out.push_back({key + "\\DropTarget", "CLSID", verbClassText()});
    out.push_back({key + "\\command", "", contextMenuCommand(exe)});
  }
  std::string server = "Software\\Classes\\CLSID\\" + verbClassText();
  out.push_back({server, "", "Kivo"});
  // COM adds " -Embedding" after it
  out.push_back({server + "\\LocalServer32", "", "\"" + exe + "\""});
  return out;
}

namespace {

// path with "/" for "\\", ASCII letters lowered, and no separator at the end.
std::string comparable(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool runsFromTemporaryFolder(const std::string& exe, const std::vector<std::string>& temporaryFolders) {
  std::string e = comparable(exe);
  for (const std::string& folder : temporaryFolders) {
    std::string f = comparable(folder);
    if (f.empty() || f == "/") continue;
    if (e.size() > f.size() && e.compare(0, f.size(), f) == 0 && e[f.size()] == '/') return true;
  }
  return false;
}

namespace {

// One Exec argument: double-quoted with its inner quote, backquote, dollar and backslash escaped,
// then escaped again as a desktop-entry string; "%" is the field-code character.
std::string execArg(const std::string& s) {
  std::string quoted = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string desktopEntry(const std::string& exe) {
  for (unsigned char c : exe)
    if (c < 0x20 || c == 0x7f) return "";
  // octet-stream and plain text are the roots every file type descends from
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Send to phone with Kivo\n"
         "Comment=Send to your phone with Kivo\n"
         "Exec=" + execArg(exe) + " %F\n"
         "MimeType=application/octet-stream;text/plain;inode/directory;\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

std::string nautilusScript(const std::string& exe) {
  return "#!/bin/sh\nexec '" + shQuote(exe) + "' \"$@\"\n";
}

}  // namespace kivo
