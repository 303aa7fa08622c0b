#pragma once
// Whether the kernel's routing tables lead off this machine: a default route that is up, over an
// interface other than loopback and not a reject route. An interface with an address but no such
// route (a cable to nothing, a network without a gateway) reaches no server on the internet.
#include <string_view>

namespace talvora_offline_lib::platform::linux_routes {

// `ipv4`: the text of /proc/net/route; `ipv6`: that of /proc/net/ipv6_route (either may be empty).
bool default_route_in(std::string_view ipv4, std::string_view ipv6);

}  // namespace talvora_offline_lib::platform::linux_routes
