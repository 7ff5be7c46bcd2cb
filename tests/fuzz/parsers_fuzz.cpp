// The system tools' output and the release feed, read from any bytes without failing.
#include "fuzzutil.h"
#include "base/jsonfile.h"
#include "api/iw.h"
#include "api/netsh.h"
#include "api/update.h"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = asText(data, size);
  size_t cut = in.find('\x01');
  std::string_view a = in.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  (void)jsonText(linkJSON(parseNetsh(in)));
  (void)jsonText(linkJSON(parseIw(a, b)));
  (void)iwInterfaces(in);
  (void)adapterFromUdev(in);
  release rel;
  (void)decodeRelease(in, &rel);
  (void)newer(a, b);
  return 0;
}
