// Which connections the server takes: a cap on all of them, part of it kept for the laptop, and
// one per phone address; the laptop's own connections pass the latter. A refused address is
// logged at most once a minute, so a flood cannot fill the log.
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
  size_t laptopOnly = 0;  // of total (half of it at most): phones never take these
};

enum class admitted { yes, overTotal, overAddress };

std::shared_ptr<admissions> newAdmissions(admissionCaps caps);
// Counts a new connection from host (laptop: the laptop's own) when the caps allow it.
admitted admitConnection(admissions& a, const std::string& host, bool laptop);
// Logs a refusal (once a minute per address at most).
void noteRefused(admissions& a, const std::string& host, admitted why);
// Counts it whatever the total: it takes the place of one being closed for it.
void admitInPlace(admissions& a, const std::string& host, bool laptop);
// A connection counted by admitConnection or admitInPlace has ended.
void releaseConnection(admissions& a, const std::string& host, bool laptop);
// The address part of "ip:port" or "[ip]:port".
std::string hostOf(std::string_view peer);
// 127.0.0.0/8, ::1 and their IPv4-mapped form.
bool loopbackHost(std::string_view host);

}  // namespace kivo
