#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KZPLAT {

// One usable IPv4 address of this host.
struct LocalAddress {
  // "en0" wired Ethernet, "en1" wireless, "tunnel", "" any other kind.
  std::string kind;
  std::string ip;
};

// One IPv4 address of a network interface as the system lists it, before
// any filtering.
struct AdapterAddress {
  std::string name;
  // Hardware type of the interface (ARPHRD_*), -1 when unknown.
  int hardwareType = -1;
  bool wireless = false;
  // Administratively up and running.
  bool up = false;
  bool loopback = false;
  // Network order.
  uint8_t address[4] = {0, 0, 0, 0};
};

// The functions below keep no state and may be called from any thread.

// Every IPv4 address of every interface, loopback included.
std::vector<AdapterAddress> getAdapterAddresses();
// The addresses of running, non-loopback interfaces, without 127.0.0.x and
// link-local 169.254.x.x, with the kind of their interface.
std::vector<LocalAddress> selectLocalAddresses(const std::vector<AdapterAddress>& adapters);
// selectLocalAddresses(getAdapterAddresses()).
std::vector<LocalAddress> getLocalAddresses();

// The host's first IPv6 address text, else its first IPv4 one, else "".
// Numeric address text is answered without a lookup; a name blocks for the
// whole resolution.
std::string getHostIpAddress(const std::string& hostName);
// The local IPv4 address the system would send from toward the remote IPv4
// address (no packet is sent); "" on any failure.
std::string getLocalIpToward(const std::string& remoteIp, uint16_t port);
// The default gateway; always "" on this platform.
std::string getGatewayIp();

}  // namespace KZPLAT
