/*
 * Turns the system's interface list into IPv4 addresses a phone could reach, each with a label, a
 * kind and the page URL, sorted by kind. It also draws QR codes of those URLs, as a PNG through
 * libqrencode and libpng or as terminal block text, and builds the pairing text printed at start.
 * networks() feeds both the JSON handler and printPairing. encodeQR is the one encoder that qrPNG,
 * qrBlocks and so handleQR all share.
 */
#include "api/nets.h"

#include "platform/addrtext.h"
#include "base/globals.h"
#include "http/reply.h"
#include "platform/terminal.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <memory>

namespace kivo {

// ---- the address list ----

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
bool startsWith(const std::string& s, std::string_view part) { return s.compare(0, part.size(), part) == 0; }

// Expects a name already lowercased: most patterns match anywhere in it, "docker" and "veth" only
// at its start.
bool isVirtual(const std::string& name) {
  for (std::string_view v : {"vethernet", "virtualbox", "vmware", "bluetooth", "wsl"})
    if (contains(name, v)) return true;
  return startsWith(name, "docker") || startsWith(name, "veth");
}

// Any kind not named ranks last, so "other" rows sort after the rest.
int kindRank(const std::string& kind) {
  if (kind == "cable") return 0;
  if (kind == "hotspot") return 1;
  if (kind == "wifi") return 2;
  return 3;
}

}  // namespace

// Plain dotted text is tried first; only text that fails it is read as IPv6.
bool parseIPv4(std::string_view text, uint32_t* out) {
  if (ipv4FromText(text, out)) return true;
  std::array<uint8_t, 16> v6;
  if (!ipv6FromText(text, &v6)) return false;
  // ::ffff:a.b.c.d, the form a dual-stack socket reports an IPv4 peer in
  for (int i = 0; i < 10; ++i)
    if (v6[i] != 0) return false;
  if (v6[10] != 0xff || v6[11] != 0xff) return false;
  *out = uint32_t(v6[12]) << 24 | uint32_t(v6[13]) << 16 | uint32_t(v6[14]) << 8 | v6[15];
  return true;
}

std::string pageURL(std::string_view host, std::string_view key) {
  return "http://" + std::string(host) + ":" + std::to_string(kPort) + "/?k=" + std::string(key);
}

std::vector<netInfo> pickNetworks(const std::vector<ifRecord>& ifs, const std::string& key) {
  std::vector<netInfo> out;
  for (auto const& i : ifs) {
    // Interfaces that are down or loopback offer nothing a phone could reach.
    if (!i.up || i.loopback) continue;
    std::string name = lower(i.name);
    if (isVirtual(name)) continue;
    for (auto const& a : i.addrs) {
      uint32_t v4;
      if (!parseIPv4(a.ip, &v4)) continue;
      if ((v4 >> 24) == 127 || (v4 >> 16) == 0xA9FE) continue;
      netInfo n;
      n.ip = ipv4Text(v4);
      // The address is tested before any name rule, so this prefix is labelled hotspot whatever
      // the interface is called.
      if (startsWith(n.ip, "192.168.137.")) {
        n.label = "Laptop hotspot";
        n.kind = "hotspot";
      } else if (contains(name, "wi-fi") || contains(name, "wifi") || contains(name, "wlan") ||
                 contains(name, "wireless") || startsWith(name, "wl")) {
        n.label = "Wi-Fi";
        n.kind = "wifi";
      } else if (contains(name, "ethernet") || startsWith(name, "en") || startsWith(name, "usb") ||
                 startsWith(name, "eth")) {
        n.label = "USB cable / Ethernet";
        n.kind = "cable";
      } else {
        // The label keeps the interface's own spelling, while matching used the lowercased copy.
        n.label = i.name;
        n.kind = "other";
      }
      n.url = pageURL(n.ip, key);
      out.push_back(std::move(n));
    }
  }
  // A stable sort keeps the system's order within each kind.
  std::stable_sort(out.begin(), out.end(),
                   [](const netInfo& a, const netInfo& b) { return kindRank(a.kind) < kindRank(b.kind); });
  return out;
}

std::vector<netInfo> networks() { return pickNetworks(listInterfaces(), deviceKey()); }

ojson netsJSON(const std::vector<netInfo>& nets) {
  // An empty list becomes JSON null, not an empty array.
  if (nets.empty()) return nullptr;
  ojson list = ojson::array();
  for (auto const& n : nets) {
    ojson o = ojson::object();
    o["ip"] = n.ip;
    o["label"] = n.label;
    o["kind"] = n.kind;
    o["url"] = n.url;
    list.push_back(std::move(o));
  }
  return list;
}

// ---- QR codes ----

namespace {

constexpr int kQRImageSize = 360;
constexpr int kQuietZone = 4;  // modules of light margin that a reader needs around the symbol

using qrPtr = std::unique_ptr<QRcode, decltype(&QRcode_free)>;

qrPtr encodeQR(const std::string& text) {
  // The encoder reads a C string; a NUL inside would silently cut the text.
  if (text.empty() || text.find('\0') != std::string::npos) return {nullptr, QRcode_free};
  // Version 0 lets the encoder pick the smallest symbol that fits, in 8-bit mode and
  // case-sensitive; it returns null when the text is too long, and the pointer is then empty.
  return {QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free};
}

// Coordinates outside the symbol read as light, which is how the quiet zone, the centring pad and
// the leftover margin get drawn; bit 0 of each module byte marks dark.
bool isDark(const QRcode& q, int x, int y) {
  return x >= 0 && y >= 0 && x < q.width && y < q.width && (q.data[y * q.width + x] & 1);
}

// libpng hands each chunk of output here, and it is appended to the std::string given as the I/O
// pointer.
void pngAppend(png_structp p, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}

// A 1-bit greyscale PNG of size by size pixels from packed rows (1 is white).
bool writePNG(const unsigned char* rows, size_t stride, int size, std::string* out) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!p) return false;
  png_infop info = png_create_info_struct(p);
  // libpng reports errors by a longjmp back to this setjmp, which then frees the structures and
  // fails.
  if (!info || setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(p, out, pngAppend, pngFlush);
  png_set_IHDR(p, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 1, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  for (int y = 0; y < size; ++y) png_write_row(p, rows + static_cast<size_t>(y) * stride);
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return true;
}

}  // namespace

bool qrPNG(const std::string& text, std::string* png) {
  qrPtr q = encodeQR(text);
  if (!q) return false;
  // Example: a symbol 25 modules wide gives 33 with the quiet zone, scale 360/33 = 10 pixels a
  // module, and pad (360 - 330)/2 = 15 pixels on each side.
  int modules = q->width + 2 * kQuietZone;
  int scale = kQRImageSize / modules;
  int pad = (kQRImageSize - scale * modules) / 2;
  // One bit a pixel, rounded up to whole bytes: 45 bytes a row. Every bit starts at 1, white.
  size_t stride = (kQRImageSize + 7) / 8;
  std::vector<unsigned char> rows(stride * kQRImageSize, 0xff);
  for (int y = 0; y < kQRImageSize; ++y) {
    // Pixels before the pad map to -1 (light); the rest map to a module index shifted back by the
    // quiet zone, which can be negative or past the width and then reads light too.
    int my = y < pad ? -1 : (y - pad) / scale - kQuietZone;
    for (int x = 0; x < kQRImageSize; ++x) {
      int mx = x < pad ? -1 : (x - pad) / scale - kQuietZone;
      // Clears this pixel's bit, most significant bit first, so pixel 0 of a byte is 0x80.
      if (isDark(*q, mx, my)) rows[static_cast<size_t>(y) * stride + x / 8] &= static_cast<unsigned char>(~(0x80 >> (x % 8)));
    }
  }
  png->clear();
  return writePNG(rows.data(), stride, kQRImageSize, png);
}

std::string qrBlocks(const std::string& text) {
  qrPtr q = encodeQR(text);
  if (!q) return "";
  // Each character holds two modules one above the other, which keeps them square in a
  // terminal's tall cells; the colours are set so a dark terminal does not invert the symbol.
  static const char* const cell[4] = {" ", "\u2580", "\u2584", "\u2588"};
  int from = -kQuietZone, to = q->width + kQuietZone;
  std::string out;
  // Two module rows go into each text line; when the count is odd, the last line's lower row lies
  // past the symbol and draws light.
  for (int y = from; y < to; y += 2) {
    // Black foreground on a bright white background, reset before each line feed.
    out += "\033[30;107m";
    for (int x = from; x < to; ++x) out += cell[(isDark(*q, x, y) ? 1 : 0) | (isDark(*q, x, y + 1) ? 2 : 0)];
    out += "\033[0m\n";
  }
  return out;
}

std::string pairingText(const std::vector<netInfo>& nets, const std::string& code, bool terminal) {
  std::string out = "Kivo " + std::string(kVersion) + " is on. Pairing code for the phone app: " + code + "\n";
  if (nets.empty()) {
    out += "No network address yet: join the laptop to the phone's network; the window lists it then.\n";
    return out;
  }
  out += "On a phone on the same network, open:\n";
  for (auto const& n : nets) out += "  " + n.url + "   (" + n.label + ")\n";
  if (!terminal) return out;
  out += "or scan:\n";
  out += qrBlocks(nets.front().url);
  return out;
}

void printPairing() {
  // a service or `make run | tee` still needs the code and the addresses to pair a phone
  writeOut(pairingText(networks(), pairCode(), stdoutIsTerminal()));
}

// ---- handlers ----

void handleNets(request&, response& w) { writeJSON(w, netsJSON(networks())); }

void handleQR(request& r, response& w) {
  std::string ip = query(r, "ip");
  // The ip must be an address literal; a NUL inside it is refused as well.
  if (ip.empty() || ip.find('\0') != std::string::npos) return httpError(w, 400, "bad ip");
  std::string host = ip;
  uint32_t v4;
  std::array<uint8_t, 16> v6;
  if (!ipv4FromText(ip, &v4)) {
    if (!ipv6FromText(ip, &v6)) return httpError(w, 400, "bad ip");
    host = "[" + ip + "]";  // an IPv6 literal is only a URL's host inside brackets
  }
  // app=1 points the code at the APK download on the same host and port; otherwise it points at
  // the page URL carrying the device key.
  std::string url = query(r, "app") == "1" ? "http://" + host + ":" + std::to_string(kPort) + "/app.apk"
                                           : pageURL(host, deviceKey());
  std::string png;
  if (!qrPNG(url, &png)) return httpError(w, 500, "qr failed");
  setHeader(w, "Content-Type", "image/png");
  setHeader(w, "Cache-Control", "no-store");
  writeBody(w, png);
}

}  // namespace kivo
