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
  std::string name_;
  std::string hostSide_;
  std::string address_;
  std::string hostAddress_;
};

// Runs a command to its end; its output and error when it fails, empty when it
// succeeds.
std::string runCommand(const std::vector<std::string>& command);
