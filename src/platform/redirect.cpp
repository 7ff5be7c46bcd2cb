/*
 * Resolves a Location value against the request URL by RFC 3986 reference resolution. The result
 * is kept only when it stays on http or https and has a host, and a redirect from https must stay
 * on https. The fragment is dropped before the result is returned.
 */
#include "platform/redirect.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace kivo {

namespace {
bool webScheme(boost::urls::scheme s) { return s == boost::urls::scheme::http || s == boost::urls::scheme::https; }
}  // namespace

bool redirectTarget(const std::string& from, const std::string& location, std::string* to) {
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref || !webScheme(base->scheme_id())) return false;
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *ref, out)) return false;
  if (!webScheme(out.scheme_id()) || !out.has_authority() || out.encoded_host().empty()) return false;
  if (base->scheme_id() == boost::urls::scheme::https && out.scheme_id() != boost::urls::scheme::https) return false;
  out.remove_fragment();
  *to = std::string(out.buffer());
  return true;
}

}  // namespace kivo
