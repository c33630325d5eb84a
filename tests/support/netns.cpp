#include "support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace {

using std::chrono::seconds;

// Where Debian puts iproute2's tools.
std::string tool(const char* name) {
  const std::string sbin = std::string("/usr/sbin/") + name;
  return access(sbin.c_str(), X_OK) == 0 ? sbin : std::string("/sbin/") + name;
}

}  // namespace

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

OtherHost::OtherHost(int tag) {
  const int id = (static_cast<int>(getpid()) * 7 + tag) % 16000;
  name_ = "vc" + std::to_string(tag) + "-" + std::to_string(getpid());
  hostSide_ = "vch" + std::to_string(id);
  const std::string otherSide = "vco" + std::to_string(id);
  const int base = id * 4;
  const std::string prefix = "10.251." + std::to_string(base / 256) + ".";
  hostAddress_ = prefix + std::to_string(base % 256 + 1);
  address_ = prefix + std::to_string(base % 256 + 2);
  const std::vector<std::vector<std::string>> steps{
      {"ip", "netns", "add", name_},
      {"ip", "link", "add", hostSide_, "type", "veth", "peer", "name", otherSide},
      {"ip", "link", "set", otherSide, "netns", name_},
      {"ip", "addr", "add", hostAddress_ + "/30", "dev", hostSide_},
      {"ip", "link", "set", hostSide_, "up"},
      {"ip", "netns", "exec", name_, "ip", "addr", "add", address_ + "/30", "dev", otherSide},
      {"ip", "netns", "exec", name_, "ip", "link", "set", otherSide, "up"},
      {"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"}};
  for (const auto& step : steps) {
    std::vector<std::string> command = step;
    command.front() = tool("ip");
    const std::string failed = runCommand(command);
    if (!failed.empty()) {
      runCommand({tool("ip"), "netns", "del", name_});
      runCommand({tool("ip"), "link", "del", hostSide_});
      throw std::runtime_error(failed);
    }
  }
}

OtherHost::~OtherHost() {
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
