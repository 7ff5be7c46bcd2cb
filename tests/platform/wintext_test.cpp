// Texts for Windows: command-line quoting (the UTF-16 conversions are tested in utf8_test).
#include "platform/wintext.h"

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// The standard parser's rules for every argument after the program's name: 2n backslashes before a
// quote give n and the quote toggles quoting, 2n+1 give n and a literal quote; other backslashes are
// literal.
std::vector<std::string> splitArgs(const std::string& cmd) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < cmd.size()) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    if (i == cmd.size()) break;
    std::string a;
    bool quoted = false;
    for (; i < cmd.size(); ++i) {
      char c = cmd[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < cmd.size() && cmd[i] == '\\') ++n, ++i;
        if (i < cmd.size() && cmd[i] == '"') {
          a.append(n / 2, '\\');
          if (n % 2) {
            a.push_back('"');
          } else {
            quoted = !quoted;
          }
        } else {
          a.append(n, '\\');
          --i;
        }
      } else if (c == '"') {
        quoted = !quoted;
      } else {
        a.push_back(c);
      }
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace

TEST(wintext, quotingLeavesPlainArgumentsAloneAndEscapesTheRest) {
  struct {
    std::string in, out;
  } cases[] = {
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
      {"C:\\Users\\me\\Kivo", "C:\\Users\\me\\Kivo"},
      {"", "\"\""},
      {"/select,C:\\My Files\\a.txt", "\"/select,C:\\My Files\\a.txt\""},
      {"C:\\My Files\\", "\"C:\\My Files\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (auto& c : cases) EXPECT_EQ(quoteArg(c.in), c.out) << c.in;
}

TEST(wintext, commandLinesSplitBackIntoTheSameArguments) {
  std::vector<std::string> argv = {"/select,C:\\a b\\c.txt", "", "\\\\server\\share\\", "x\\\\\"y", "\"", "a\tb  c",
                                   "-File", "C:\\Users\\Zoë\\.optimise.ps1", "%PATH% & calc"};
  EXPECT_EQ(splitArgs(commandLine(argv)), argv);
  EXPECT_EQ(commandLine({"explorer", "C:\\a b"}), "explorer \"C:\\a b\"");
}

TEST(wintext, commandLineQuotingComesBackUnchanged) {
  std::vector<std::string> args = {"powershell",
                                   "",
                                   "plain",
                                   "with space",
                                   "tab\there",
                                   "say \"hi\"",
                                   "C:\\dir\\",
                                   "C:\\dir with space\\",
                                   "back\\\\\"slash",
                                   "\\\\server\\share",
                                   "$s='O''Brien';$s.Save()",
                                   "\"C:\\Program Files\\Kivo.exe\" \"%1\""};
  std::string line = commandLine(args);
  EXPECT_EQ(splitArgs(line), args) << line;
  EXPECT_EQ(quoteArg("plain"), "plain");
  EXPECT_EQ(quoteArg(""), "\"\"");
  EXPECT_EQ(quoteArg("a b"), "\"a b\"");
  EXPECT_EQ(quoteArg("C:\\x y\\"), "\"C:\\x y\\\\\"");
}

// A bare helper name must never be searched for (the program's own folder, often Downloads, comes
// first in that search): the program starts Windows' own copy by its full path.
TEST(wintext, helpersAreStartedFromWindowsOwnFolders) {
  const std::string sys = "C:\\Windows\\system32", win = "C:\\Windows";
  struct {
    std::string name, want;
  } cases[] = {
      {"netsh", "C:\\Windows\\system32\\netsh.exe"},
      {"powershell.exe", "C:\\Windows\\system32\\powershell.exe"},
      {"rundll32", "C:\\Windows\\system32\\rundll32.exe"},
      {"reg", "C:\\Windows\\system32\\reg.exe"},
      {"explorer", "C:\\Windows\\explorer.exe"},
      {"Explorer.EXE", "C:\\Windows\\Explorer.EXE"},
      // a program named with its folder is the caller's choice
      {"C:\\Apps\\Kivo.exe", "C:\\Apps\\Kivo.exe"},
      {"Z:/tmp/kivo.exe", "Z:/tmp/kivo.exe"},
      {"sub\\tool.exe", "sub\\tool.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(helperPath(c.name, sys, win), c.want) << c.name;
  EXPECT_EQ(helperPath("netsh", "D:\\WINNT\\System32\\", win), "D:\\WINNT\\System32\\netsh.exe");
}
