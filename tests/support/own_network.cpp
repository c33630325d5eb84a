/*
 * Takes the calling process out of the network it started in and into a new namespace whose
 * loopback is up. The ids are read first, unshare then makes the namespace, the ids are mapped if
 * a user namespace came with it, and the loopback is raised last. The helpers report by string,
 * empty for success.
 */
#include "support/own_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char* const kWayOut =
    "; the tests that use the viewer's port 127.0.0.1:2769 run in a network of their own, "
    "so that a frame server on this machine's own port leaves them be. As root that takes "
    "CAP_SYS_ADMIN (a container may withhold it); as another user, unprivileged user "
    "namespaces (sysctl kernel.unprivileged_userns_clone=1 and user.max_user_namespaces > 0)";

bool writeText(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return whole;
}

// Who the user was stays who they are in the new user namespace.
std::string mapOwnIds(uid_t uid, gid_t gid) {
  // An unprivileged process may write gid_map only after setgroups is denied, so this comes first.
  // For uid 1000 the uid map is "1000 1000 1": one id, mapped to itself.
  if (!writeText("/proc/self/setgroups", "deny") ||
      !writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return std::string("cannot map the user's own ids into the new user namespace: ") +
           std::strerror(errno);
  }
  return {};
}

std::string loopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read before they are written back, so IFF_UP is added to those already set.
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  ((request.ifr_flags |= IFF_UP), ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  // Kept before close, which may change errno.
  const int error = errno;
  if (fd >= 0) {
    close(fd);
  }
  return up ? std::string() : std::string("cannot bring the loopback up: ") + std::strerror(error);
}

}  // namespace

std::string moveToOwnNetwork() {
  // Read before unshare, because in a user namespace without a map both ids would come back as the
  // overflow id.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0 && unshare(CLONE_NEWNET) == 0) {
    return loopbackUp();
  }
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("cannot make a network of its own: unshare: ") + std::strerror(errno) +
           kWayOut;
  }
  std::string failed = mapOwnIds(uid, gid);
  if (failed.empty()) {
    failed = loopbackUp();
  }
  return failed.empty() ? failed : failed + kWayOut;
}
