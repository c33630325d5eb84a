// Connections in one state, in all and by host, each under a bound; this
// machine's own (loopback) count towards the total only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class HostCounts {
 public:
  // what names the connections in a refusal: "connections", "viewers".
  HostCounts(std::size_t most, std::size_t mostPerHost, std::string what);

  // Which bound one more from host would go past, if any.
  enum class Bound { kNone, kTotal, kPerHost };
  Bound full(std::uint32_t host) const;
  // The bound in words: "512 connections", "64 connections from this host".
  std::string inWords(Bound bound) const;

  void add(std::uint32_t host);
  void remove(std::uint32_t host);

 private:
  const std::size_t most_;
  const std::size_t mostPerHost_;
  const std::string what_;
  std::size_t total_ = 0;
  std::map<std::uint32_t, std::size_t> byHost_;
};
