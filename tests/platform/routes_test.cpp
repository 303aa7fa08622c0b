// Whether the routing tables lead off this machine, read from the kernel's own texts.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/routes.hpp"

namespace {

namespace routes = talvora_offline_lib::platform::linux_routes;

// Column layout of /proc/net/route, separated by tabs. Addresses and masks are hexadecimal with
// their bytes reversed, so the mask 00FFFFFF below stands for 255.255.255.0.
constexpr const char* kIpv4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// A zero destination with a zero mask is the default route, and flags 0003 join "up" (1) with
// "gateway" (2).
const std::string kIpv4Default = std::string(kIpv4Header) +
                                 "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                                 "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
const std::string kIpv4LanOnly = std::string(kIpv4Header) + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
// Flags 0002 keep the gateway bit without the "up" bit, so the route must not count.
const std::string kIpv4DefaultDown = std::string(kIpv4Header) + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";
// Has to stay above the IPv6 texts, which are built from it in order of definition.
const std::string kZeros(32, '0');
// The prefix length is hexadecimal too: 40 means 64 bits.
const std::string kIpv6LinkLocal =
    "fe800000000000000000000000000000 40 " + kZeros + " 00 " + kZeros + " 00000100 00000002 00000000 00000001 eth0\n";
// The kernel's own reject route for unreachable addresses, on loopback.
const std::string kIpv6Reject = kZeros + " 00 " + kZeros + " 00 " + kZeros + " ffffffff 00000001 00000000 00200200 lo\n";
const std::string kIpv6Default = kZeros + " 00 " + kZeros + " 00 fd000000000000000000000000000001 00000400 00000002 "
                                          "00000000 00000003 eth0\n";

TEST(DefaultRoute, OnlyARouteOffThisMachineCounts) {
  const struct {
    const char* what;
    std::string ipv4, ipv6;
    bool off_machine;
  } cases[] = {
      {"an IPv4 gateway", kIpv4Default, kIpv6LinkLocal + kIpv6Reject, true},
      {"an IPv6 gateway only", kIpv4Header, kIpv6LinkLocal + kIpv6Default, true},
      {"a local network without a gateway", kIpv4LanOnly, kIpv6LinkLocal + kIpv6Reject, false},
      {"a default route that is down", kIpv4DefaultDown, kIpv6Reject, false},
      {"nothing but headers", kIpv4Header, "", false},
  };
  // One usable default route in either table is enough.
  for (const auto& c : cases) EXPECT_EQ(routes::default_route_in(c.ipv4, c.ipv6), c.off_machine) << c.what;
}

}  // namespace
