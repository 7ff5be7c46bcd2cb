// Finding the web view runtime from what the registry holds, and the completion objects' answers.
#include "window/webruntime.h"

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// Every runtime candidate's expected path is its install folder followed by this suffix, so the
// table rows only state the folder.
const char* kDll = "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

// Flattens candidates into "loader PATH" or "runtime PATH" strings, so one comparison checks kind,
// path and order together.
std::vector<std::string> paths(const std::vector<webViewDll>& v) {
  std::vector<std::string> out;
  for (auto const& d : v) out.push_back((d.kind == webViewDllKind::loader ? "loader " : "runtime ") + d.path);
  return out;
}

}  // namespace

TEST(webruntime, candidatesComeLoaderFirstThenUserThenMachine) {
  const std::string user = "C:\\Users\\me\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\120.0.1";
  const std::string machine = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\121.0.2";
  struct {
    const char* what;
    std::string exeFolder;
    webViewInstall user, machine;
    std::vector<std::string> want;
  } cases[] = {
      {"both hives", "C:\\Apps\\Kivo", {"120.0.1", user}, {"121.0.2", machine},
       {"loader C:\\Apps\\Kivo\\WebView2Loader.dll", "runtime " + user + kDll, "runtime " + machine + kDll}},
      {"machine only", "C:\\Apps\\Kivo\\", {}, {"121.0.2", machine},
       {"loader C:\\Apps\\Kivo\\WebView2Loader.dll", "runtime " + machine + kDll}},
      {"nothing installed", "C:\\Apps\\Kivo", {}, {}, {"loader C:\\Apps\\Kivo\\WebView2Loader.dll"}},
      {"unknown exe folder", "", {"1.0", user}, {}, {"runtime " + user + kDll}},
      {"relative exe folder", "Kivo", {"1.0", user}, {}, {"runtime " + user + kDll}},
      {"uninstalled: the folder stays, the version goes", "", {"", user}, {"0.0.0.0", machine}, {}},
      {"version without a folder", "", {"1.0", ""}, {"1.0", "   "}, {}},
      {"relative folder", "", {"1.0", "EdgeWebView\\120"}, {"1.0", "\\EdgeWebView"}, {}},
      {"device path", "", {"1.0", "\\\\?\\C:\\x"}, {"1.0", "\\\\.\\pipe"}, {}},
      {"trailing separators and forward slashes", "", {"1.0", "D:/Edge/120/\\"}, {},
       {std::string("runtime D:\\Edge\\120") + kDll}},
      {"share path", "", {}, {"1.0", "\\\\server\\edge\\120"}, {std::string("runtime \\\\server\\edge\\120") + kDll}},
      {"same folder in both hives once", "", {"1.0", machine}, {"1.0", machine}, {"runtime " + machine + kDll}},
      {"drive root", "", {"1.0", "E:\\"}, {}, {std::string("runtime E:") + kDll}},
  };
  // The case's name is streamed with a failure, so the failing row can be told from the table.
  for (auto const& c : cases) EXPECT_EQ(paths(webViewCandidates(c.exeFolder, c.user, c.machine)), c.want) << c.what;
}

// Pins the registry keys, the entry point name and the text form of each interface id exactly,
// since a change in any of them breaks finding or talking to the runtime.
TEST(webruntime, keysAndEntriesAreTheRuntimes) {
  EXPECT_STREQ(kWebViewClientsKey, "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_STREQ(kWebViewClientStateKey,
               "Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_STREQ(kRuntimeEntry, "CreateWebViewEnvironmentWithOptionsInternal");
  EXPECT_EQ(interfaceText(kEnvironmentCompletedId), "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d");
  EXPECT_EQ(interfaceText(kControllerCompletedId), "6c4819f3-c9b7-4260-8127-c9f5bde7f68c");
  EXPECT_EQ(interfaceText(kIUnknownId), "00000000-0000-0000-c000-000000000046");
}

// answersQuery is true only when the asked id is IUnknown or equals the object's own id; every
// other id, including the other completion id, is refused.
TEST(webruntime, completionObjectsAnswerOnlyIUnknownAndThemselves) {
  // IDispatch, and the controller's own interface: asked for by the runtime, never to be faked
  const interfaceId dispatch{0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  const interfaceId controller{0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
  interfaceId oneByteOff = kEnvironmentCompletedId;
  // Flipping one bit of the last byte checks that the comparison looks at the whole id, down to
  // its final byte.
  oneByteOff.d4[7] ^= 1;
  struct {
    interfaceId asked, own;
    bool want;
  } cases[] = {
      {kIUnknownId, kEnvironmentCompletedId, true},
      {kEnvironmentCompletedId, kEnvironmentCompletedId, true},
      {kControllerCompletedId, kControllerCompletedId, true},
      {kIUnknownId, kControllerCompletedId, true},
      {kControllerCompletedId, kEnvironmentCompletedId, false},
      {kEnvironmentCompletedId, kControllerCompletedId, false},
      {dispatch, kEnvironmentCompletedId, false},
      {controller, kControllerCompletedId, false},
      {oneByteOff, kEnvironmentCompletedId, false},
  };
  // Both ids are printed in text form on failure, since the raw structs would not read well.
  for (auto const& c : cases)
    EXPECT_EQ(answersQuery(c.asked, c.own), c.want) << interfaceText(c.asked) << " of " << interfaceText(c.own);
}
