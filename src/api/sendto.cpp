#include "api/sendto.h"

#include "platform/wintext.h"

#include "api/optimise.h"

namespace kivo {

std::string sendToScript(const std::string& lnk, const std::string& exe) {
  std::string e = psQuote(exe);
  return "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('" + psQuote(lnk) + "');" + "$s.TargetPath='" + e +
         "';$s.IconLocation='" + e + ",0';$s.Description='Send to your phone with Kivo';$s.Save()";
}

std::vector<std::string> sendToArgs(const std::string& script) {
  return {"powershell", "-NoProfile", "-WindowStyle", "Hidden", "-Command", script};
}

std::string contextMenuCommand(const std::string& exe) { return "\"" + exe + "\" \"%1\""; }

std::vector<std::vector<std::string>> contextMenuRuns(const std::string& exe) {
  std::string key = kMenuKey;
  return {
      {"reg", "add", key, "/ve", "/d", kMenuText, "/f"},
      {"reg", "add", key, "/v", "Icon", "/d", exe + ",0", "/f"},
      {"reg", "add", key + "\\command", "/ve", "/d", contextMenuCommand(exe), "/f"},
  };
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
