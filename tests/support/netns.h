// Another host for the tests: a network namespace of its own, joined to the
// test's by a veth pair, whose link can be limited with tc or cut, as a slow
// or a pulled cable. Needs root (CAP_NET_ADMIN), as CI has.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

class OtherHost {
 public:
  // Empty when the tests may make namespaces; otherwise why not.
  static std::string unavailable();

  // "vc<tag><pid>": a namespace, and a veth pair with hostAddress() on this
  // side and address() on the other, in a /30 of 10.251.0.0/16 of its own.
  // Throws, with what ip said, if it cannot be made.
  explicit OtherHost(int tag);
  // The same, its link a port of bridge (Bridge) rather than a /30 of its
  // own: address() is the index-th host of the bridge's /24, hostAddress()
  // the bridge's own, and multicast goes out and in on that link.
  OtherHost(int tag, const class Bridge& bridge, int index);
  ~OtherHost();
  OtherHost(const OtherHost&) = delete;
  OtherHost& operator=(const OtherHost&) = delete;

  const std::string& address() const { return address_; }
  const std::string& hostAddress() const { return hostAddress_; }

  // A TCP connection made from the other host to address:port, or -1.
  int connect(const std::string& to, int port) const;
  // count of them, one after the other; those that could not be made are -1.
  std::vector<int> connectMany(const std::string& to, int port, int count) const;
  // Starts a program on the other host.
  std::unique_ptr<Process> start(const std::string& program, const std::vector<std::string>& args);

  // The link carries at most rate (tc's form: "100mbit", "1gbit") each way.
  void limit(const std::string& rate);
  // The link goes down on this side: nothing more passes, and nothing says so.
  void cut();

 private:
  void make(const std::vector<std::vector<std::string>>& steps);

  std::string name_;
  std::string hostSide_;
  std::string address_;
  std::string hostAddress_;
};

// A switch between other hosts: a bridge in the test's namespace, with the
// first address of a /24 of 10.252.0.0/16 of its own. Multicast is flooded to
// every port (no snooping), as on a small site's switch; sent from this
// side, a group goes out on it once route(group) has been called.
class Bridge {
 public:
  explicit Bridge(int tag);  // throws, with what ip said, if it cannot be made
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }
  std::string hostAddress(int index) const;  // of the index-th host on it
  void route(const std::string& group) const;
  // Bytes that came into the bridge from its ports, and went out to them.
  long long bytesIn() const;
  long long bytesOut() const;

 private:
  std::string name_;
  std::string prefix_;  // "10.252.N."
  std::string address_;
};

// From now on, percent of the UDP datagrams that come into the calling
// process's network namespace (one of its own: isolateNetworkForMulticast),
// and of the TCP segments from tcpFromPort if given, are dropped at random,
// as on a lossy link (nftables' numgen). A call replaces the loss that the
// one before it set. Empty on success, else why.
std::string loseAtRandom(double percent, int tcpFromPort = 0);

// Runs a command to its end; its output and error when it fails, empty when it
// succeeds.
std::string runCommand(const std::vector<std::string>& command);
