/*
 * Lists this host's IPv4 addresses with the kind of interface each sits on, and answers two
 * single-address questions: what a host name resolves to, and which local address faces a given
 * remote one. Listing runs in two stages: the system's interface list, enriched from sysfs,
 * becomes plain adapter records, and a separate filter turns those into results without touching
 * the system, so it also works on records built by hand. Failures are not thrown: they come back
 * as an empty list or an empty string.
 */
#include "kzplat/src/LocalAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "kzplat/src/Log.h"
#include "kzplat/src/SocketUtil.h"

namespace KZPLAT {

namespace {

const char kLocalAddressSysNet[] = "/sys/class/net/";
// GRE over IPv6; the C library's header does not name it.
constexpr int kLocalAddressIp6Gre = 823;

// The interface an address label such as "eth0:1" belongs to, or "" when the
// name cannot stand for a directory entry.
std::string localAddressInterface(const std::string& label) {
  // "eth0:1" is cut at index 4 to "eth0"; without a colon, find gives npos and the whole label is
  // kept.
  const std::string name = label.substr(0, label.find(':'));
  // The name becomes one component of a sysfs path, so anything that would lead to another
  // directory is turned away.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::string();
  return name;
}

int localAddressHardwareType(const std::string& name) {
  if (name.empty()) return -1;
  std::ifstream file(kLocalAddressSysNet + name + "/type");
  int type = -1;
  // The explicit -1 matters: a failed number parse stores 0 in type, which is itself a valid
  // hardware type (ARPHRD_NETROM).
  if (!(file >> type)) return -1;
  return type;
}

bool localAddressWireless(const std::string& name) {
  if (name.empty()) return false;
  struct stat info;
  // Only the existence of either entry counts; its content is not read.
  return ::stat((kLocalAddressSysNet + name + "/wireless").c_str(), &info) == 0 ||
         ::stat((kLocalAddressSysNet + name + "/phy80211").c_str(), &info) == 0;
}

std::string localAddressKind(const AdapterAddress& adapter) {
  switch (adapter.hardwareType) {
    case ARPHRD_ETHER:
      // Wi-Fi interfaces normally report the Ethernet type too, so the type alone cannot tell en1
      // from en0.
      return adapter.wireless ? "en1" : "en0";
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return "en1";
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kLocalAddressIp6Gre:
    case ARPHRD_NONE:  // tun devices and WireGuard
      return "tunnel";
    // Also reached by -1, the unknown type; such an adapter is still listed, with an empty kind.
    default:
      return std::string();
  }
}

}  // namespace

std::vector<AdapterAddress> getAdapterAddresses() {
  std::vector<AdapterAddress> adapters;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    if (errno == ENOMEM) {
      log("KZPLAT", kLogError, "can't allocate memory for localAddresses!");
    } else {
      log("KZPLAT", kLogError, "get error when GetAdaptersAddresses()!");
    }
    return adapters;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may return entries without an address, so the null test has to come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    AdapterAddress adapter;
    adapter.name = entry->ifa_name;
    // The record keeps the full label, while the sysfs lookups need the interface behind it.
    const std::string interfaceName = localAddressInterface(adapter.name);
    adapter.hardwareType = localAddressHardwareType(interfaceName);
    adapter.wireless = localAddressWireless(interfaceName);
    adapter.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
    adapter.loopback = (entry->ifa_flags & IFF_LOOPBACK) || adapter.hardwareType == ARPHRD_LOOPBACK;
    // sin_addr is already in network order, so the bytes are copied without swapping.
    std::memcpy(adapter.address, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    adapters.push_back(adapter);
  }
  ::freeifaddrs(list);
  return adapters;
}

std::vector<LocalAddress> selectLocalAddresses(const std::vector<AdapterAddress>& adapters) {
  std::vector<LocalAddress> addresses;
  for (const AdapterAddress& adapter : adapters) {
    if (!adapter.up || adapter.loopback) continue;
    const uint8_t* a = adapter.address;
    // A 127 address with a nonzero second or third byte passes this test; only the loopback flag
    // above drops it.
    if ((a[0] == 127 && a[1] == 0 && a[2] == 0) || (a[0] == 169 && a[1] == 254)) continue;
    char text[INET_ADDRSTRLEN];
    if (addressToString(AF_INET, a, text, sizeof(text)) == nullptr) continue;
    addresses.push_back(LocalAddress{localAddressKind(adapter), text});
  }
  return addresses;
}

std::vector<LocalAddress> getLocalAddresses() { return selectLocalAddresses(getAdapterAddresses()); }

std::string getHostIpAddress(const std::string& hostName) {
  std::string ip4;
  std::string ip6;
  char text[INET6_ADDRSTRLEN];
  in6_addr numeric6;
  in_addr numeric4;
  if (hostName.empty()) {
    // Nothing to resolve.
  } else if (stringToAddress(AF_INET6, hostName.c_str(), &numeric6) == 1) {
    if (addressToString(AF_INET6, &numeric6, text, sizeof(text)) != nullptr) ip6 = text;
  } else if (stringToAddress(AF_INET, hostName.c_str(), &numeric4) == 1) {
    if (addressToString(AF_INET, &numeric4, text, sizeof(text)) != nullptr) ip4 = text;
  } else {
    addrinfo* results = nullptr;
    if (::getaddrinfo(hostName.c_str(), nullptr, nullptr, &results) == 0) {
      // An IPv4 hit alone does not end the loop, because a later IPv6 result would still win at
      // the return. Further results of a family already found are skipped.
      for (const addrinfo* r = results; r != nullptr && (ip4.empty() || ip6.empty()); r = r->ai_next) {
        if (r->ai_addr == nullptr) continue;
        if (r->ai_family == AF_INET && ip4.empty() && r->ai_addrlen >= sizeof(sockaddr_in)) {
          const auto* v4 = reinterpret_cast<const sockaddr_in*>(r->ai_addr);
          if (addressToString(AF_INET, &v4->sin_addr, text, sizeof(text)) != nullptr) ip4 = text;
        } else if (r->ai_family == AF_INET6 && ip6.empty() && r->ai_addrlen >= sizeof(sockaddr_in6)) {
          const auto* v6 = reinterpret_cast<const sockaddr_in6*>(r->ai_addr);
          if (addressToString(AF_INET6, &v6->sin6_addr, text, sizeof(text)) != nullptr) ip6 = text;
        }
      }
      ::freeaddrinfo(results);
    }
  }
  log("KZPLAT", kLogDebug, "get IP Address=%s IP6 Address=%s\n", ip4.c_str(), ip6.c_str());
  return ip6.empty() ? ip4 : ip6;
}

std::string getLocalIpToward(const std::string& remoteIp, uint16_t port) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (stringToAddress(AF_INET, remoteIp.c_str(), &remote.sin_addr) != 1) return std::string();
  const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (handle < 0) return std::string();
  std::string ip;
  // Without SO_BROADCAST, connecting to a broadcast address is refused with EACCES.
  const int on = 1;
  sockaddr_in local{};
  // getsockname reads this as the buffer's size, so it must be set before the call.
  socklen_t localLength = sizeof(local);
  char text[INET_ADDRSTRLEN];
  // Connecting a datagram socket only picks the route and source address.
  if (::setsockopt(handle, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) == 0 &&
      ::connect(handle, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0 &&
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 && local.sin_family == AF_INET &&
      addressToString(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr) {
    ip = text;
  }
  closeSocket(handle);
  return ip;
}

std::string getGatewayIp() { return std::string(); }

}  // namespace KZPLAT
