// What COM's start of Kivo looks like, and the selection Explorer drops turned into the paths of
// one hand-off.
#include "testutil.h"

#include "platform/shellverb.h"

using namespace kivo;

using strings = std::vector<std::string>;

// Only a single argument counts, equal to -Embedding or /Embedding with case ignored. A second
// argument, a missing or doubled dash, trailing text or a space, or a path ending in the word all
// count as an ordinary start.
TEST(shellVerb, comsStartIsTheEmbeddingArgumentAlone) {
  struct {
    strings args;
    bool embedding;
  } cases[] = {
      {{"-Embedding"}, true},
      {{"/Embedding"}, true},
      {{"-EMBEDDING"}, true},
      {{"/embedding"}, true},
      {{}, false},
      {{"-Embedding", "C:\\a.txt"}, false},
      {{"C:\\a.txt", "-Embedding"}, false},
      {{"Embedding"}, false},
      {{"--Embedding"}, false},
      {{"-Embeddings"}, false},
      {{"-Embedding "}, false},
      {{"C:\\Users\\x\\-Embedding"}, false},
      {{"--after-update"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets around each argument make an empty argument or a trailing space visible in the
    // failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(isEmbeddingStart(c.args), c.embedding) << shown;
  }
}

TEST(shellVerb, droppedPathsBecomeOneHandOffsArguments) {
  std::string deep = "C:\\Users\\Jos\xC3\xA9\\OneDrive";
  // Thirty folders of nine or ten characters each take the path past 260 characters, the classic
  // Windows limit.
  for (int i = 0; i < 30; ++i) deep += "\\folder " + std::to_string(i);
  deep += "\\r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x8E.pdf";
  struct {
    const char* what;
    strings dropped, args;
  } cases[] = {
      {"one item", {"C:\\a.txt"}, {"C:\\a.txt"}},
      {"many items, in Explorer's order, files and folders",
       {"C:\\b\\z.txt", "C:\\b\\Album", "D:\\a.txt", "\\\\nas\\share\\x.mkv"},
       {"C:\\b\\z.txt", "C:\\b\\Album", "D:\\a.txt", "\\\\nas\\share\\x.mkv"}},
      {"names outside ASCII stay as they are",
       {"C:\\Users\\Jos\xC3\xA9\\\xE6\x97\xA5\xE6\x9C\xAC.txt", "C:\\\xF0\x9F\x93\xA6 box"},
       {"C:\\Users\\Jos\xC3\xA9\\\xE6\x97\xA5\xE6\x9C\xAC.txt", "C:\\\xF0\x9F\x93\xA6 box"}},
      {"the long form's prefix is taken off, drive and share",
       {"\\\\?\\" + deep, "\\\\?\\UNC\\nas\\share\\x.mkv", "\\\\?\\unc\\nas\\y"},
       {deep, "\\\\nas\\share\\x.mkv", "\\\\nas\\y"}},
      {"a path given twice is handed once, at its first place, whatever its form or case",
       {"C:\\a.txt", "C:\\b.txt", "c:\\A.TXT", "\\\\?\\C:\\a.txt", "C:\\b.txt"},
       {"C:\\a.txt", "C:\\b.txt"}},
      {"letters outside ASCII are compared as they are", {"C:\\\xC3\xA9.txt", "C:\\\xC3\x89.txt"},
       {"C:\\\xC3\xA9.txt", "C:\\\xC3\x89.txt"}},
      {"empty entries and a bare prefix carry no path", {"", "\\\\?\\", "C:\\a.txt", ""}, {"C:\\a.txt"}},
      {"nothing dropped", {}, {}},
  };
  // Nothing dropped gives no arguments.
  for (const auto& c : cases) EXPECT_EQ(selectionArguments(c.dropped), c.args) << c.what;
}
