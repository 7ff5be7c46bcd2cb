/*
 * Checks that gzip output round-trips any bytes and carries the gzip header, and that the
 * Accept-Encoding reading decides when a gzip answer is allowed. Each input goes through gzipText
 * and back through gunzipText, and the repeated-key rows also have to shrink.
 */
#include "testutil.h"

#include "http/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace kivo;

TEST(gzip, roundTripsWhatever) {
  // A fixed seed of 7 makes the 300000 noise bytes the same every run. Noise barely compresses,
  // while the 20000 rows repeat the same keys.
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  std::string rows;
  for (int i = 0; i < 20000; ++i) rows += "{\"name\":\"IMG_" + std::to_string(i) + ".jpg\",\"size\":12},";
  // The NUL case is built with an explicit length of 3, so both NUL bytes stay part of the input.
  for (const std::string& in : {std::string(), std::string("x"), std::string("\0\0\xff", 3), noise, rows}) {
    std::string gz = gzipText(in);
    // Even empty input yields at least 18 bytes.
    ASSERT_GE(gz.size(), 18u);  // header and trailer at least
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    // The comparison goes through EXPECT_TRUE so a failure prints only the size, not 300000 bytes.
    EXPECT_TRUE(gunzipText(gz) == in) << in.size();
  }
  EXPECT_LT(gzipText(rows).size(), rows.size() / 5) << "rows that repeat their keys shrink";
}

TEST(gzip, acceptEncoding) {
  struct {
    const char* value;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},  // what browsers send
      {"deflate, br", false},
      {"GZip", true},
      {"x-gzip", true},
      {" br ;q=1.0 , gzip ; q=0.5", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;Q=0.2", true},
      {"gzip;q=abc", false},  // a weight that does not read never turns it on
      {"gzip;q=2", false},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},  // named and refused, whatever the wildcard says
      {"gzip;q=0, *", false},
      {"identity", false},
      {"gzipper, xgzip", false},
      {",,,", false},
  };
  // The cases cover case-insensitive names, weight forms of zero, and weights that do not read or
  // exceed 1. They also cover the wildcard, a named refusal that beats the wildcard in either
  // order, and names that only contain "gzip".
  for (auto& c : cases) EXPECT_EQ(acceptsGzip(c.value), c.gzip) << "\"" << c.value << "\"";
}
