/*
 * Writes the records of a zip whose members are stored uncompressed. layOut fixes each local
 * header's and central entry's offset, and the total, from names and sizes alone, before any file
 * is read. localHeader, centralEntry and endRecords then emit records of exactly those sizes.
 * ZIP64 fields appear only where a size, offset or count reaches its 16- or 32-bit limit.
 */
#include "api/zip_layout.h"

#include <chrono>

namespace kivo {

namespace {

// A field holding exactly the limit already means that the value is in the ZIP64 fields, which is
// why every check uses >=.
constexpr int64_t kMax32 = 0xFFFFFFFF;
constexpr int64_t kMax16 = 0xFFFF;
// General-purpose flag bit 11: names are UTF-8.
constexpr uint16_t kUtf8Names = 0x0800;
// made by Unix (permissions in the external attributes), zip format version 4.5 (ZIP64)
constexpr uint16_t kMadeBy = (3 << 8) | 45;
// Unix mode octal 100644 (a regular file, rw-r--r--) in the high 16 bits of the external
// attributes.
constexpr uint32_t kRegularFile = 0100644u << 16;

// The put functions write little-endian, low byte first.
void put16(std::string& s, uint64_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
void put64(std::string& s, uint64_t v) {
  put32(s, v & 0xFFFFFFFF);
  put32(s, v >> 32);
}

bool bigSize(const zipMember& m) { return m.size >= kMax32; }

// Floors toward earlier seconds, so -1 ns gives -1 s, not 0.
int64_t unixSeconds(int64_t mtimeNs) { return mtimeNs / 1000000000 - (mtimeNs % 1000000000 < 0 ? 1 : 0); }

// Unix seconds as the extended timestamp carries them (signed 32 bits), kept in range.
uint32_t stampSeconds(int64_t mtimeNs) {
  int64_t s = unixSeconds(mtimeNs);
  if (s < 0) return 0;
  return s > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(s);
}

// The extended timestamp (modification time only): unzip and bsdtar take the exact time from it,
// the DOS fields being local-time-less and two-second coarse.
void putTimestamp(std::string& s, const zipMember& m) {
  put16(s, 0x5455);
  put16(s, 5);
  s += '\x01';
  put32(s, stampSeconds(m.mtimeNs));
}
// Equals what putTimestamp writes: 4 bytes of id and length, one flag byte, then 4 bytes of
// seconds.
constexpr int64_t kTimestampSize = 9;

void putCommon(std::string& s, const zipMember& m, uint32_t crc, bool zip64) {
  put16(s, zip64 ? 45 : 20);  // version needed
  put16(s, kUtf8Names);
  put16(s, 0);                // stored
  uint16_t t = 0, d = 0;
  dosDateTime(unixSeconds(m.mtimeNs), &t, &d);
  put16(s, t);
  put16(s, d);
  put32(s, crc);
}

int64_t centralExtraSize(const zipMember& m, int64_t localOffset) {
  int64_t fields = (bigSize(m) ? 2 : 0) + (localOffset >= kMax32 ? 1 : 0);
  // The ZIP64 extra is 4 header bytes plus 8 per field. A big member lying far out needs 4 + 24 =
  // 28 bytes, plus 9 for the timestamp, giving 37.
  return (fields ? 4 + 8 * fields : 0) + kTimestampSize;
}

int64_t centralEntrySize(const zipMember& m, int64_t localOffset) {
  return 46 + static_cast<int64_t>(m.name.size()) + centralExtraSize(m, localOffset);
}

}  // namespace

void dosDateTime(int64_t unixSeconds, uint16_t* time, uint16_t* date) {
  using namespace std::chrono;
  constexpr int64_t k1980 = 315532800;
  // 2107-12-31 23:59:58, the last time the 7-bit year can hold
  constexpr int64_t kLast = 4354819198;
  // Times outside the DOS range are clamped, not wrapped.
  if (unixSeconds < k1980) unixSeconds = k1980;
  if (unixSeconds > kLast) unixSeconds = kLast;
  sys_seconds t{seconds(unixSeconds)};
  auto day = floor<days>(t);
  year_month_day ymd{day};
  // The year since 1980 goes in the high bits of the date, then month and day; the time packs
  // hours, minutes and half the seconds. 1980-01-01 00:00:00 gives date 33 and time 0.
  hh_mm_ss hms{t - day};
  *date = static_cast<uint16_t>(((static_cast<int>(ymd.year()) - 1980) << 9) |
                                (static_cast<unsigned>(ymd.month()) << 5) | static_cast<unsigned>(ymd.day()));
  *time = static_cast<uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                (hms.seconds().count() / 2));
}

int64_t localHeaderSize(const zipMember& m) {
  // A big member's local extra holds both 8-byte sizes (4 + 16 = 20 bytes). For "a.txt" of 10
  // bytes the header is 30 + 5 + 9 = 44 bytes.
  return 30 + static_cast<int64_t>(m.name.size()) + (bigSize(m) ? 20 : 0) + kTimestampSize;
}

std::string localHeader(const zipMember& m, uint32_t crc) {
  std::string s;
  s.reserve(static_cast<size_t>(localHeaderSize(m)));
  bool big = bigSize(m);
  put32(s, 0x04034b50);
  putCommon(s, m, crc, big);
  put32(s, big ? kMax32 : m.size);  // compressed
  put32(s, big ? kMax32 : m.size);  // uncompressed
  put16(s, m.name.size());
  put16(s, (big ? 20 : 0) + kTimestampSize);
  s += m.name;
  if (big) {
    put16(s, 0x0001);
    put16(s, 16);
    put64(s, m.size);
    put64(s, m.size);
  }
  putTimestamp(s, m);
  return s;
}

std::string centralEntry(const zipMember& m, uint32_t crc, int64_t localOffset) {
  std::string s;
  s.reserve(static_cast<size_t>(centralEntrySize(m, localOffset)));
  // A small member still needs a ZIP64 extra here when its local header starts at or past the
  // 32-bit limit.
  bool big = bigSize(m), far = localOffset >= kMax32;
  put32(s, 0x02014b50);
  put16(s, kMadeBy);
  putCommon(s, m, crc, big || far);
  put32(s, big ? kMax32 : m.size);
  put32(s, big ? kMax32 : m.size);
  put16(s, m.name.size());
  put16(s, centralExtraSize(m, localOffset));
  put16(s, 0);  // comment
  put16(s, 0);  // disk
  put16(s, 0);  // internal attributes
  put32(s, kRegularFile);
  put32(s, far ? kMax32 : localOffset);
  s += m.name;
  if (big || far) {
    int fields = (big ? 2 : 0) + (far ? 1 : 0);
    put16(s, 0x0001);
    put16(s, 8 * fields);
    if (big) {
      put64(s, m.size);
      put64(s, m.size);
    }
    if (far) put64(s, localOffset);
  }
  putTimestamp(s, m);
  return s;
}

zipLayout layOut(std::vector<zipMember> members) {
  zipLayout z;
  z.members = std::move(members);
  int64_t at = 0;
  z.localAt.reserve(z.members.size());
  for (auto const& m : z.members) {
    z.localAt.push_back(at);
    // "a.txt" of 10 bytes, laid out alone, ends at 54. Its central entry of 60 bytes gives an
    // endAt of 114 and a total of 136.
    at += localHeaderSize(m) + m.size;
  }
  z.centralStart = at;
  z.centralAt.reserve(z.members.size());
  for (size_t i = 0; i < z.members.size(); ++i) {
    z.centralAt.push_back(at);
    at += centralEntrySize(z.members[i], z.localAt[i]);
  }
  z.endAt = at;
  int64_t centralSize = z.endAt - z.centralStart;
  // ZIP64 end records add 56 + 20 bytes ahead of the 22-byte end record. They are needed once the
  // count reaches 0xFFFF, or the directory's size or start reaches the 32-bit limit.
  z.zip64End = static_cast<int64_t>(z.members.size()) >= kMax16 || centralSize >= kMax32 || z.centralStart >= kMax32;
  z.total = z.endAt + (z.zip64End ? 56 + 20 : 0) + 22;
  return z;
}

std::string endRecords(const zipLayout& z) {
  std::string s;
  uint64_t count = z.members.size();
  int64_t centralSize = z.endAt - z.centralStart;
  if (z.zip64End) {
    // The ZIP64 end record, then its 20-byte locator, which points back to the record at endAt and
    // names one disk in all.
    put32(s, 0x06064b50);
    put64(s, 44);  // the record's size after this field
    put16(s, kMadeBy);
    put16(s, 45);
    put32(s, 0);
    put32(s, 0);
    put64(s, count);
    put64(s, count);
    put64(s, centralSize);
    put64(s, z.centralStart);
    put32(s, 0x07064b50);
    put32(s, 0);
    put64(s, z.endAt);
    put32(s, 1);
  }
  put32(s, 0x06054b50);
  put16(s, 0);
  put16(s, 0);
  // Values held at the limit tell a reader to take them from the ZIP64 record.
  put16(s, count >= kMax16 ? kMax16 : count);
  put16(s, count >= kMax16 ? kMax16 : count);
  put32(s, centralSize >= kMax32 ? kMax32 : centralSize);
  put32(s, z.centralStart >= kMax32 ? kMax32 : z.centralStart);
  put16(s, 0);  // comment
  return s;
}

}  // namespace kivo
