// The content types: by the name's extension from the system's table or the built-in one, else by
// sniffing the first bytes, for served files and for answers that state no type alike.
#include "servedfile.h"
#include "testutil.h"

#include "platform/files.h"
#include "http/mime.h"
#include "http/ranges.h"

using namespace kivo;

namespace {

class mimeTest : public servedFileTest {};

}  // namespace

TEST_F(mimeTest, contentTypeFromNameOrContent) {
  struct {
    std::string name, content, type;
  } cases[] = {
      {"photo.JPG", "not really a jpeg", "image/jpeg"},
      {"page.html", "plain", "text/html; charset=utf-8"},
      {"noext", "just some words\n", "text/plain; charset=utf-8"},
      {"noext", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29), "image/png"},
      {"data.unknownext", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n", "application/pdf"},
      {"blob", std::string("\x01\x02\x03\x00\xff\xfe", 6), "application/octet-stream"},
      {"trailingdot.", "", "text/plain; charset=utf-8"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    setServed(c.content, c.name);
    reply r = ask("GET");
    EXPECT_EQ(r.head("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.content);
  }
}

// A served file without a known extension and an answer that states no type are typed by the same
// sniffer: the same bytes give the same type both ways.
TEST_F(mimeTest, oneSnifferForFilesAndUntypedAnswers) {
  using namespace std::string_literals;
  std::string body;
  testServer untyped([&](request&, response& w) { writeBody(w, body); });
  struct {
    const char* what;
    std::string bytes, type;
  } cases[] = {
      {"page after blank lines", "\r\n  <!DOCTYPE HTML>\n<p>x</p>", "text/html; charset=utf-8"},
      {"page tag in capitals", "<BODY class=a>hi", "text/html; charset=utf-8"},
      {"a tag must end with a space or >", "<pre>not a page tag</pre>", "text/plain; charset=utf-8"},
      {"XML", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"GIF", "GIF89a\x01\x00\x01\x00\x80\x00\x00"s, "image/gif"},
      {"JPEG", "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00"s, "image/jpeg"},
      {"WebP", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF that is not WebP", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"MP4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"gzip", "\x1F\x8B\x08\x00\x00\x00\x00\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00\x00\x00"s, "application/zip"},
      {"UTF-16 with its mark", "\xFF\xFEh\x00i\x00"s, "text/plain; charset=utf-16le"},
      {"prose that starts like a bitmap", "BMW, not a bitmap\n", "text/plain; charset=utf-8"},
      {"UTF-8 prose", "h\xC3\xA9llo\n", "text/plain; charset=utf-8"},
      {"control bytes", "abc\x01\x02"s, "application/octet-stream"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sniffType(c.bytes), c.type);
    setServed(c.bytes, "noext");
    EXPECT_EQ(ask("GET").head("Content-Type"), c.type) << "served file";
    body = c.bytes;
    EXPECT_EQ(call(untyped.port, "GET", "/").head("Content-Type"), c.type) << "untyped answer";
  }
  // only the first bytes count: a control byte past them does not make text binary
  EXPECT_EQ(sniffType(std::string(kSniffBytes, 'a') + "\x01"), "text/plain; charset=utf-8");
}

TEST(mime, systemTableFirstThenBuiltIn) {
  std::string dir = makeTempDir();
  spit(dir + "/types", "# comment\nimage/x-test tst TS2\ntext/x-own own  # trailing\nbroken-line\n\n"
                       "application/x-override png\n");
  setMimeTypesFile(dir + "/types");
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.tst", "image/x-test"},
      {"a.ts2", "image/x-test"},
      {"a.own", "text/x-own; charset=utf-8"},
      {"a.png", "application/x-override"},
      {"dir.d/a.JSON", "application/json"},
      {"a.apk", "application/vnd.android.package-archive"},
      {"a.nothing", ""},
      {"noext", ""},
      {"dir.d/noext", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(typeByExtension(c.name), c.type) << c.name;
  setMimeTypesFile("/no/such/file");
  EXPECT_EQ(typeByExtension("a.tst"), "");
  EXPECT_EQ(typeByExtension("a.png"), "image/png");
  setMimeTypesFile("");
  removeTree(dir);
}
