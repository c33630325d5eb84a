/*
 * Reads lists of IPv4 networks, tests hosts against them and writes addresses as text. Hosts and
 * networks are held in host byte order, and converted where they meet the socket functions.
 */
#include "networks.h"

#include <arpa/inet.h>

#include <algorithm>

#include "command_line.h"

bool parseNetworks(const std::string& text, std::vector<Network>& networks, std::string& wrong,
                   std::vector<std::string>& warnings) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? comma : comma - from);
    const std::size_t slash = item.find('/');
    const std::string host = item.substr(0, slash);
    long long bits = 32;
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1 ||
        (slash != std::string::npos && !readWholeNumber(item.substr(slash + 1), 0, 32, bits))) {
      // An empty item, as after a trailing comma, ends here too. Networks read before the wrong
      // one stay in the list.
      wrong = item;
      return false;
    }
    Network network;
    // Shifting 32 bits by 32 is undefined, so /0 is set apart; /24 shifts by 8 and gives
    // 0xFFFFFF00.
    network.mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    network.address = ntohl(address.s_addr) & network.mask;
    if (network.address != ntohl(address.s_addr)) {
      warnings.push_back("--allow " + item + " has host bits set: taken as " +
                         hostText(network.address) + "/" + std::to_string(bits));
    }
    networks.push_back(network);
    if (comma == std::string::npos) {
      return true;
    }
    from = comma + 1;
  }
}

bool allowedBy(const std::vector<Network>& networks, std::uint32_t host) {
  // An empty list lets every host in.
  return networks.empty() ||
         std::any_of(networks.begin(), networks.end(),
                     [&](const Network& network) { return network.contains(host); });
}

std::string hostText(std::uint32_t host) {
  char text[INET_ADDRSTRLEN] = "?";
  const in_addr address{htonl(host)};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string addressAndPort(const sockaddr_in& address) {
  return hostText(ntohl(address.sin_addr.s_addr)) + ":" + std::to_string(ntohs(address.sin_port));
}
