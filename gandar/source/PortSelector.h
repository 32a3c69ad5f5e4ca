#pragma once

#include <cstdint>
#include <string>

namespace Gandar {

// The process-wide book of local media ports this library handed out, so
// that two calls never get the same one. A port is found by binding it for a
// moment; another process may still take it before the call binds it.
// Threading: the signalling host queue only (the book has no lock).
namespace PortSelector {

// The first free port (with `pair`: p and p + 1 both free) from `startPort`
// to `endPort`, recorded as used; 0 when none was found. A pair never starts
// at 65535.
uint16_t allocatPort(const std::string& localAddr, uint16_t startPort, uint16_t endPort, bool isUdp, bool pair,
                     bool evenOnly);
uint16_t allocateUdpPair(const std::string& localAddr, uint16_t startPort, uint16_t endPort);
uint16_t allocateUdpPort(const std::string& localAddr, uint16_t startPort, uint16_t endPort, bool evenOnly);
uint16_t allocateTcpPair(const std::string& localAddr, uint16_t startPort, uint16_t endPort);
uint16_t allocateTcpPort(const std::string& localAddr, uint16_t startPort, uint16_t endPort);

// Whether a socket of that protocol binds to the address and port now.
bool portTryBind(const std::string& localAddr, uint16_t port, bool isUdp);
// Forgets the port (and port + 1 with `isPair`); unknown ports are ignored.
void releasePort(uint16_t port, bool isPair, bool isUdp);
// Logs every recorded port, UDP then TCP, ascending.
void dumpPortMap();

}  // namespace PortSelector

}  // namespace Gandar
