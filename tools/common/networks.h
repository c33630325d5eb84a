// IPv4 hosts and blocks of them: who --allow lets in, this machine's own
// (loopback) addresses, and addresses in the words of a log line.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

// A block of IPv4 addresses, as in 192.0.2.0/24; host byte order.
struct Network {
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
  bool contains(std::uint32_t host) const { return (host & mask) == address; }
};

// "192.0.2.0/24,198.51.100.7": blocks of addresses, a bare address one host.
// On a wrong item, false with wrong set to it; warnings get what was taken
// otherwise than written (host bits set).
bool parseNetworks(const std::string& text, std::vector<Network>& networks, std::string& wrong,
                   std::vector<std::string>& warnings);

// Whether host is in one of the networks; every host is, where there are none.
bool allowedBy(const std::vector<Network>& networks, std::uint32_t host);

// True when the address (host byte order) is on the loopback network, 127.0.0.0/8.
inline bool isLoopback(std::uint32_t host) {
  return (host >> 24) == 127;
}

// "192.0.2.7", of an address in host byte order.
std::string hostText(std::uint32_t host);
// "192.0.2.7:51000"
std::string addressAndPort(const sockaddr_in& address);
