// The gzip form of an answer, for clients that say they take it: a list of tens of thousands of
// rows is mostly the same few keys over and over, and shrinks about tenfold.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// data as one gzip member (RFC 1952), at the fast end of the levels: the form is made once per
// kept answer, while the answer is still current.
std::string gzipText(std::string_view data);

// Whether an Accept-Encoding value lets the answer come as gzip: a "gzip" (or "x-gzip") coding,
// or "*", whose weight is not zero; a named gzip with weight zero refuses it even beside "*".
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace kivo
