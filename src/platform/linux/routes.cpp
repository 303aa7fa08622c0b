#include "platform/linux/routes.hpp"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace talvora_offline_lib::platform::linux_routes {
namespace {

constexpr unsigned long kRouteUp = 0x0001;       // RTF_UP
constexpr unsigned long kRouteReject = 0x0200;   // RTF_REJECT

std::vector<std::vector<std::string>> rows(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(std::move(w));
    if (!row.empty()) out.push_back(std::move(row));
  }
  return out;
}

unsigned long hex(const std::string& s) { return std::strtoul(s.c_str(), nullptr, 16); }

bool usable(const std::string& iface, unsigned long flags) {
  return iface != "lo" && (flags & kRouteUp) != 0 && (flags & kRouteReject) == 0;
}

}  // namespace

bool default_route_in(std::string_view ipv4, std::string_view ipv6) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the first line names the columns.
  for (const auto& row : rows(ipv4)) {
    if (row.size() < 8 || row[0] == "Iface") continue;
    if (row[1] == "00000000" && row[7] == "00000000" && usable(row[0], hex(row[3]))) return true;
  }
  // destination, its prefix length, source, its prefix length, next hop, metric, use, refs, flags,
  // interface.
  for (const auto& row : rows(ipv6)) {
    if (row.size() < 10) continue;
    if (row[0] == std::string(32, '0') && row[1] == "00" && usable(row[9], hex(row[8]))) return true;
  }
  return false;
}

}  // namespace talvora_offline_lib::platform::linux_routes
