// The text of crash reports, which fault handlers write without allocating.
#include "platform/crashtext.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kivo;

namespace {
// Runs a writer on a 128-byte stack buffer and measures the text by its returned end pointer. For
// example, putDecimal(p, 7, 2) writes "07" and returns buf + 2, so the string has length 2.
template <typename Put>
std::string written(Put put) {
  char buf[128];
  char* end = put(buf);
  return std::string(buf, static_cast<size_t>(end - buf));
}
}  // namespace

// putDecimal zero-pads only up to the width it is given, and putHex always writes "0x" with no
// padding. The times cover the epoch, the leap day of 2000, 2100 (not a leap year, so the day
// after its Feb 28 is Mar 1) and a negative second.
TEST(crashText, numbersAndTimes) {
  EXPECT_EQ(written([](char* p) { return putDecimal(p, 0); }), "0");
  EXPECT_EQ(written([](char* p) { return putDecimal(p, 7, 2); }), "07");
  EXPECT_EQ(written([](char* p) { return putDecimal(p, 18446744073709551615ULL); }), "18446744073709551615");
  EXPECT_EQ(written([](char* p) { return putHex(p, 0); }), "0x0");
  EXPECT_EQ(written([](char* p) { return putHex(p, 0x1a2b3c); }), "0x1a2b3c");
  EXPECT_EQ(written([](char* p) { return putHex(p, 0xffffffffffffffffULL); }), "0xffffffffffffffff");
  struct {
    int64_t t;
    const char* want;
  } times[] = {
      {0, "1970/01/01 00:00:00 UTC"},
      {951782400, "2000/02/29 00:00:00 UTC"},
      {1709251199, "2024/02/29 23:59:59 UTC"},
      {4107542400, "2100/03/01 00:00:00 UTC"},
      {-1, "1969/12/31 23:59:59 UTC"},
  };
  for (auto const& c : times) EXPECT_EQ(written([&](char* p) { return putUTC(p, c.t); }), c.want) << c.t;
}

TEST(crashText, terminateLineSaysWhatWasThrown) {
  localTime at;
  // The fields are single-digit on purpose, so the expected line shows each one padded to two
  // digits.
  at.year = 2026, at.month = 3, at.day = 7, at.hour = 9, at.minute = 5, at.second = 1;
  struct {
    std::exception_ptr e;
    const char* what;
  } cases[] = {
      {nullptr, "no active exception"},
      {std::make_exception_ptr(std::runtime_error("disk gone")), "uncaught exception: disk gone"},
      {std::make_exception_ptr(42), "uncaught exception of unknown type"},
  };
  // A null exception_ptr, a std::exception and a thrown int each give their own wording, within a
  // fixed frame of time and pid.
  for (auto const& c : cases)
    EXPECT_EQ(terminateLine(c.e, at, 4242),
              std::string("\n*** Kivo crashed: terminate called, ") + c.what + ", 2026/03/07 09:05:01, pid 4242\n");
}
