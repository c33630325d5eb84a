/*
 * Builds small networks out of namespaces, veth pairs and bridges by running iproute2 and nft as
 * child processes, so a test can talk to other hosts on one machine. Every such change goes
 * through runCommand, whose empty string means success; the constructors turn another answer into
 * an exception after taking down what they had made. Names and addresses are worked out from the
 * process id and a tag, so test processes running side by side seldom meet. A Bridge has to exist
 * before the hosts that join it, and Bridge reads its traffic from its ports' counters in sysfs.
 */
#include "support/netns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

using std::chrono::seconds;

// The links that are ports of a bridge, from sysfs.
std::vector<std::string> ports(const std::string& bridge) {
  // A bridge that is gone, or a link that is no bridge, has no brif folder and gives an empty
  // list, so the byte totals made from it are 0.
  std::vector<std::string> names;
  DIR* folder = opendir(("/sys/class/net/" + bridge + "/brif").c_str());
  if (folder == nullptr) {
    return names;
  }
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(folder);
  return names;
}

// Where Debian puts iproute2's tools.
std::string tool(const char* name) {
  const std::string sbin = std::string("/usr/sbin/") + name;
  return access(sbin.c_str(), X_OK) == 0 ? sbin : std::string("/sbin/") + name;
}

}  // namespace

// command holds at least the program's name. A program that has not ended after 30 seconds or that
// a signal killed counts as failed, just as one with a nonzero exit status does.
std::string runCommand(const std::vector<std::string>& command) {
  Process run(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
  const auto status = run.waitForExit(seconds(30));
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    return {};
  }
  std::string line;
  for (const std::string& word : command) {
    line += word + " ";
  }
  return line + "failed: " + run.out() + run.err();
}

std::string loseAtRandom(double percent, int tcpFromPort) {
  const std::string nft = access("/usr/sbin/nft", X_OK) == 0 ? "/usr/sbin/nft" : "/sbin/nft";
  // The rule draws a number from 0 to 999 and drops the packet if it is below this one: 2.5
  // percent gives 25, so 25 draws in 1000. The step is a tenth of a percent, and anything under
  // 0.05 rounds to 0 and drops nothing.
  const std::string inThousand = std::to_string(static_cast<int>(std::lround(percent * 10)));
  // The result is ignored because the first call finds no table to delete. Without this step a
  // second call would add its rules after the old ones, and both losses would apply.
  runCommand({nft, "delete", "table", "ip", "vc_loss"});  // a loss set before, if any
  std::vector<std::vector<std::string>> steps{
      {nft, "add", "table", "ip", "vc_loss"},
      {nft, "add", "chain", "ip", "vc_loss", "in", "{ type filter hook input priority 0; }"},
      {nft, "add", "rule", "ip", "vc_loss", "in", "meta", "l4proto", "udp", "numgen", "random",
       "mod", "1000", "<", inThousand, "drop"}};
  if (tcpFromPort > 0) {
    steps.push_back({nft, "add", "rule", "ip", "vc_loss", "in", "tcp", "sport",
                     std::to_string(tcpFromPort), "numgen", "random", "mod", "1000", "<",
                     inThousand, "drop"});
  }
  for (const auto& step : steps) {
    std::string failed = runCommand(step);
    if (!failed.empty()) {
      return failed;
    }
  }
  return {};
}

std::string OtherHost::unavailable() {
  if (geteuid() != 0) {
    return "network namespaces need root; CI runs the tests as root";
  }
  if (access(tool("ip").c_str(), X_OK) != 0 || access(tool("tc").c_str(), X_OK) != 0) {
    return "ip and tc (iproute2) are not installed";
  }
  // ip netns exec makes / a slave mount first, which fails where / is no
  // mount point, as in a plain chroot.
  static const std::string why = [] {
    // The tools being there does not prove that the kernel lets them work, so a namespace is
    // really made and entered once. The static keeps the answer for the rest of the process.
    const std::string probe = "vcprobe-" + std::to_string(getpid());
    std::string failed = runCommand({tool("ip"), "netns", "add", probe});
    if (failed.empty()) {
      failed = runCommand({tool("ip"), "netns", "exec", probe, tool("ip"), "link"});
      runCommand({tool("ip"), "netns", "del", probe});
    }
    return failed.empty() ? std::string()
                          : "this host cannot run a program in a network namespace (" + failed +
                                "); in a chroot, bind-mount its root on itself first";
  }();
  return why;
}

// Runs ip with each step's words (the first word stands for ip); at the
// first that fails, takes away what was made and throws with what ip said.
void OtherHost::make(const std::vector<std::vector<std::string>>& steps) {
  for (const auto& step : steps) {
    std::vector<std::string> command = step;
    command.front() = tool("ip");
    const std::string failed = runCommand(command);
    if (!failed.empty()) {
      // A constructor that throws gets no destructor call, so the cleanup is done here. Either
      // deletion may fail, if its step was not reached, and that is ignored.
      runCommand({tool("ip"), "netns", "del", name_});
      runCommand({tool("ip"), "link", "del", hostSide_});
      throw std::runtime_error(failed);
    }
  }
}

OtherHost::OtherHost(int tag) {
  const int id = (static_cast<int>(getpid()) * 7 + tag) % 16000;
  name_ = "vc" + std::to_string(tag) + "-" + std::to_string(getpid());
  hostSide_ = "vch" + std::to_string(id);
  const std::string otherSide = "vco" + std::to_string(id);
  const int base = id * 4;
  const std::string prefix = "10.251." + std::to_string(base / 256) + ".";
  hostAddress_ = prefix + std::to_string(base % 256 + 1);
  address_ = prefix + std::to_string(base % 256 + 2);
  // The far end is moved before it gets its address and is set up, because a link loses both when
  // it changes namespace.
  const std::vector<std::vector<std::string>> steps{
      {"ip", "netns", "add", name_},
      {"ip", "link", "add", hostSide_, "type", "veth", "peer", "name", otherSide},
      {"ip", "link", "set", otherSide, "netns", name_},
      {"ip", "addr", "add", hostAddress_ + "/30", "dev", hostSide_},
      {"ip", "link", "set", hostSide_, "up"},
      {"ip", "netns", "exec", name_, "ip", "addr", "add", address_ + "/30", "dev", otherSide},
      {"ip", "netns", "exec", name_, "ip", "link", "set", otherSide, "up"},
      {"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"}};
  make(steps);
}

OtherHost::OtherHost(int tag, const Bridge& bridge, int index) {
  const int id = (static_cast<int>(getpid()) * 7 + tag) % 16000;
  name_ = "vc" + std::to_string(tag) + "-" + std::to_string(getpid());
  hostSide_ = "vch" + std::to_string(id);
  const std::string otherSide = "vco" + std::to_string(id);
  hostAddress_ = bridge.address();
  address_ = bridge.hostAddress(index);
  // The near end gets no address of its own: as a port of the bridge it is reached through the
  // bridge's. The multicast route is needed because the new namespace has no default route, so a
  // group's address would otherwise be unreachable from there.
  const std::vector<std::vector<std::string>> steps{
      {"ip", "netns", "add", name_},
      {"ip", "link", "add", hostSide_, "type", "veth", "peer", "name", otherSide},
      {"ip", "link", "set", otherSide, "netns", name_},
      {"ip", "link", "set", hostSide_, "master", bridge.name()},
      {"ip", "link", "set", hostSide_, "up"},
      {"ip", "netns", "exec", name_, "ip", "addr", "add", address_ + "/24", "dev", otherSide},
      {"ip", "netns", "exec", name_, "ip", "link", "set", otherSide, "up"},
      {"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"},
      {"ip", "netns", "exec", name_, "ip", "route", "add", "224.0.0.0/4", "dev", otherSide}};
  make(steps);
}

OtherHost::~OtherHost() {
  // Deleting one end of a veth pair deletes the other with it, even from inside the namespace.
  runCommand({tool("ip"), "link", "del", hostSide_});
  runCommand({tool("ip"), "netns", "del", name_});
}

int OtherHost::connect(const std::string& to, int port) const {
  return connectMany(to, port, 1).front();
}

std::vector<int> OtherHost::connectMany(const std::string& to, int port, int count) const {
  // A socket belongs to the namespace it is made in: this thread visits the
  // other host to make them, and the test uses them from anywhere.
  std::vector<int> fds(static_cast<std::size_t>(count), -1);
  // setns changes the namespace of the calling thread alone, so a thread made for this and then
  // ended leaves the test's own where it was. If it cannot enter, all the entries stay -1. The
  // caller owns the descriptors returned, and to must be a numeric IPv4 address.
  std::thread visit([&] {
    const int there = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (there < 0 || setns(there, CLONE_NEWNET) != 0) {
      return;
    }
    close(there);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &where.sin_addr);
    for (int& fd : fds) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        close(fd);
        fd = -1;
      }
    }
  });
  visit.join();
  return fds;
}

std::unique_ptr<Process> OtherHost::start(const std::string& program,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> line{"netns", "exec", name_, program};
  line.insert(line.end(), args.begin(), args.end());
  return std::make_unique<Process>(tool("ip"), line);
}

void OtherHost::limit(const std::string& rate) {
  const std::string tc = tool("tc");
  // A token bucket on each side, with a queue of about 20 ms at that rate.
  const std::vector<std::string> shape{"qdisc", "replace", "dev",   "",      "root",    "tbf",
                                       "rate",  rate,      "burst", "256kb", "latency", "20ms"};
  std::vector<std::string> here{tc};
  here.insert(here.end(), shape.begin(), shape.end());
  here[4] = hostSide_;
  std::vector<std::string> there{tool("ip"), "netns", "exec", name_, tc};
  there.insert(there.end(), shape.begin(), shape.end());
  // The far end has the same number as the near one: vch8639 is joined to vco8639.
  there[8] = "vco" + hostSide_.substr(3);
  for (const auto& command : {here, there}) {
    const std::string failed = runCommand(command);
    if (!failed.empty()) {
      throw std::runtime_error(failed);
    }
  }
}

void OtherHost::cut() {
  const std::string failed = runCommand({tool("ip"), "link", "set", hostSide_, "down"});
  if (!failed.empty()) {
    throw std::runtime_error(failed);
  }
}

Bridge::Bridge(int tag) {
  // The id, 0 to 249, is the third number of the address: pid 1234 and tag 1 give 16043 % 250 =
  // 43, so the bridge is 10.252.43.1.
  const int id = (static_cast<int>(getpid()) * 13 + tag) % 250;
  name_ = "vcbr" + std::to_string(tag) + "-" + std::to_string(getpid() % 100000);
  name_.resize(std::min<std::size_t>(name_.size(), 15));  // the kernel's limit on a link's name
  prefix_ = "10.252." + std::to_string(id) + ".";
  address_ = prefix_ + "1";
  const std::vector<std::vector<std::string>> steps{
      {"ip", "link", "add", "name", name_, "type", "bridge", "mcast_snooping", "0"},
      {"ip", "addr", "add", address_ + "/24", "dev", name_},
      {"ip", "link", "set", name_, "up"}};
  for (const auto& step : steps) {
    std::vector<std::string> command = step;
    command.front() = tool("ip");
    const std::string failed = runCommand(command);
    if (!failed.empty()) {
      runCommand({tool("ip"), "link", "del", name_});
      throw std::runtime_error(failed);
    }
  }
}

Bridge::~Bridge() {
  runCommand({tool("ip"), "link", "del", name_});
}

std::string Bridge::hostAddress(int index) const {
  // Index 0 is .2, since .1 is the bridge's own; 252 is the last index that fits, as .255 is the
  // broadcast address.
  return prefix_ + std::to_string(index + 2);
}

void Bridge::route(const std::string& group) const {
  const std::string failed =
      runCommand({tool("ip"), "route", "replace", group + "/32", "dev", name_});
  if (!failed.empty()) {
    throw std::runtime_error(failed);
  }
}

namespace {

long long counter(const std::string& link, const char* name) {
  std::ifstream in("/sys/class/net/" + link + "/statistics/" + name);
  // Stays 0 if the link has gone and its file cannot be opened.
  long long value = 0;
  in >> value;
  return value;
}

}  // namespace

// The bridge's own counters count what reaches this side; its ports' count
// what crosses them. A port's rx is what came from its host.
long long Bridge::bytesIn() const {
  long long total = 0;
  for (const auto& port : ports(name_)) {
    total += counter(port, "rx_bytes");
  }
  return total;
}

// A flooded packet counts once for each port it leaves by: sent to three hosts, it adds three
// times its size.
long long Bridge::bytesOut() const {
  long long total = 0;
  for (const auto& port : ports(name_)) {
    total += counter(port, "tx_bytes");
  }
  return total;
}
