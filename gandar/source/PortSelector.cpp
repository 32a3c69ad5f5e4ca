/*
 * Hands out local ports by scanning a range upwards and taking the first number that is neither
 * recorded as used nor refused by a trial bind. The allocate variants only fix the protocol and
 * pair flags of one shared search. What it grants stays in a per-protocol book until it is
 * released, so each successful allocation needs a matching release with the same flags.
 */
#include "gandar/source/PortSelector.h"

#include <map>

#include "kzplat/src/Log.h"
#include "kzplat/src/TCPClientSock.h"
#include "kzplat/src/UDPSocket.h"

namespace Gandar {

namespace {

const char* const portLogTag = "GD";

// The two books are separate, so one number can be in use for UDP and TCP at once. Presence of the
// key alone marks a port as used; the bool is not read, so freeing a port means erasing its entry.
std::map<uint16_t, bool>& usedPorts(bool isUdp) {
  static std::map<uint16_t, bool> udpPorts;
  static std::map<uint16_t, bool> tcpPorts;
  return isUdp ? udpPorts : tcpPorts;
}

}  // namespace

uint16_t PortSelector::allocatPort(const std::string& localAddr, uint16_t startPort, uint16_t endPort, bool isUdp,
                                   bool pair, bool evenOnly) {
  const char* const fn = "Gandar::PortSelector::allocatPort";
  KZPLAT::log(portLogTag, KZPLAT::kLogDebug, "Enter, %s, localAddr:%s, isUdp:%d, startPort: %d, endPort: %d", fn,
              localAddr.c_str(), isUdp ? 1 : 0, static_cast<int>(startPort), static_cast<int>(endPort));
  const std::map<uint16_t, bool>& used = usedPorts(isUdp);
  // Counted wide so that a range ending at 65535 ends instead of wrapping;
  // a pair needs p + 1, so it starts at 65534 at the latest.
  const uint32_t last = pair && endPort == 65535 ? 65534 : endPort;
  // An empty range skips the loop and yields 0, as does a pair asked for from 65535 to 65535,
  // where `last` is 65534.
  for (uint32_t p = startPort; p <= last; ++p) {
    if (evenOnly && (p & 1) != 0) continue;
    const uint16_t port = static_cast<uint16_t>(p);
    const uint16_t next = static_cast<uint16_t>(p + 1);
    // The book is needed besides the bind test: a port already granted but not yet bound by its
    // call would still pass the trial. With 5000 recorded, a pair search from 5000 moves on to
    // 5001 and tests 5001 and 5002.
    if (used.count(port) != 0 || (pair && used.count(next) != 0)) continue;
    if (!portTryBind(localAddr, port, isUdp) || (pair && !portTryBind(localAddr, next, isUdp))) continue;
    // Recorded only after both halves of a pair have passed, so a failed candidate leaves nothing
    // to undo.
    usedPorts(isUdp)[port] = true;
    if (pair) usedPorts(isUdp)[next] = true;
    KZPLAT::log(portLogTag, KZPLAT::kLogDebug, "%s, current port: %d", fn, static_cast<int>(port));
    return port;
  }
  KZPLAT::log(portLogTag, KZPLAT::kLogDebug, "%s, allocate port 0", fn);
  dumpPortMap();
  return 0;
}

uint16_t PortSelector::allocateUdpPair(const std::string& localAddr, uint16_t startPort, uint16_t endPort) {
  return allocatPort(localAddr, startPort, endPort, true, true, false);
}

uint16_t PortSelector::allocateUdpPort(const std::string& localAddr, uint16_t startPort, uint16_t endPort,
                                       bool evenOnly) {
  return allocatPort(localAddr, startPort, endPort, true, false, evenOnly);
}

uint16_t PortSelector::allocateTcpPair(const std::string& localAddr, uint16_t startPort, uint16_t endPort) {
  return allocatPort(localAddr, startPort, endPort, false, true, false);
}

uint16_t PortSelector::allocateTcpPort(const std::string& localAddr, uint16_t startPort, uint16_t endPort) {
  return allocatPort(localAddr, startPort, endPort, false, false, false);
}

// The socket is local to its branch and destroyed before the result is returned, so success
// reserves nothing; the caller has to record the port.
bool PortSelector::portTryBind(const std::string& localAddr, uint16_t port, bool isUdp) {
  const char* const fn = "Gandar::PortSelector::portTryBind";
  KZPLAT::log(portLogTag, KZPLAT::kLogDebug, "Enter, %s, localAddr:%s, isUdp:%d, port:%d", fn, localAddr.c_str(),
              isUdp ? 1 : 0, static_cast<int>(port));
  bool bound = false;
  if (isUdp) {
    KZPLAT::UDPSocket socket;
    socket.setLogEnabled(false);
    bound = socket.open(localAddr, port);
  } else {
    KZPLAT::TCPClientSock socket;
    socket.setLogEnabled(false);
    bound = socket.open(localAddr, port);
  }
  if (!bound) {
    KZPLAT::log(portLogTag, KZPLAT::kLogDebug, "%s, portTryBind false", fn);
    return false;
  }
  KZPLAT::log(portLogTag, KZPLAT::kLogDebug, isUdp ? "%s, UDP success" : "%s, TCP success", fn);
  return true;
}

// `isUdp` selects the book, so a wrong value leaves the real entry in place and that port is
// skipped by later searches.
void PortSelector::releasePort(uint16_t port, bool isPair, bool isUdp) {
  KZPLAT::log(portLogTag, KZPLAT::kLogDebug, "Enter, %s, port %d, isPair %d", "Gandar::PortSelector::releasePort",
              static_cast<int>(port), isPair ? 1 : 0);
  std::map<uint16_t, bool>& used = usedPorts(isUdp);
  used.erase(port);
  // Without the guard, 65535 + 1 would wrap to 0 and erase an unrelated entry.
  if (isPair && port != 65535) used.erase(static_cast<uint16_t>(port + 1));
}

void PortSelector::dumpPortMap() {
  const char* const fn = "Gandar::PortSelector::dumpPortMap";
  KZPLAT::log(portLogTag, KZPLAT::kLogDebug, "%s, print out UDP map:", fn);
  for (const auto& entry : usedPorts(true)) KZPLAT::log(portLogTag, KZPLAT::kLogDebug, "%s, %d", fn, entry.first);
  KZPLAT::log(portLogTag, KZPLAT::kLogDebug, "%s, print out TCP map:", fn);
  for (const auto& entry : usedPorts(false)) KZPLAT::log(portLogTag, KZPLAT::kLogDebug, "%s, %d", fn, entry.first);
}

}  // namespace Gandar
