// Boost.URL's compiled part for the Windows build, where Debian has no library of it to link.
#include <boost/url/src.hpp>
