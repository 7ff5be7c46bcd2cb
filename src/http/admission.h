// Which connections the server takes: a cap on all of them and one per peer address, the
// laptop's own loopback connections being exempt from the latter. A refused address is logged at
// most once a minute, so a flood cannot fill the log.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kivo {

struct admissions;

struct admissionCaps {
  size_t total = 0;
  size_t perAddress = 0;
};

enum class admitted { yes, overTotal, overAddress };

std::shared_ptr<admissions> newAdmissions(admissionCaps caps);
// Counts a new connection from host when the caps allow it.
admitted admitConnection(admissions& a, const std::string& host);
// A connection counted by admitConnection has ended.
void releaseConnection(admissions& a, const std::string& host);
// The address part of "ip:port" or "[ip]:port".
std::string hostOf(std::string_view peer);
// 127.0.0.0/8, ::1 and their IPv4-mapped form.
bool loopbackHost(std::string_view host);

}  // namespace kivo
