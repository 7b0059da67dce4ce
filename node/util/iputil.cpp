// Local addresses and the open-files limit (see iputil.hpp).
#include "node/util/iputil.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "node/util/log.hpp"

namespace merva::util {

namespace {

// A limit of "none" is written as -1, since the raw RLIM_INFINITY value would read as a huge count
// in the log line.
std::string limit_text(rlim_t value) {
  return value == RLIM_INFINITY ? "-1" : std::to_string(value);
}

std::string limits_text(const struct rlimit& limits) {
  return "(" + limit_text(limits.rlim_cur) + ", " + limit_text(limits.rlim_max) + ")";
}

}  // namespace

// Makes at most two requests and logs the limits then in force if neither takes effect. When the
// current limit cannot be read, the call ends without a log line.
void increase_rlimits() {
  struct rlimit current;
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return;
  if (current.rlim_cur == RLIM_INFINITY || current.rlim_cur >= 1024) return;
  // With soft 256 and hard 4096 this is true and both limits are set to 4096, which needs no
  // privilege because the hard limit does not rise.
  bool finite_hard =
      current.rlim_max != RLIM_INFINITY && current.rlim_max > 0 && current.rlim_max < 1000000;
  struct rlimit wanted = finite_hard ? rlimit{current.rlim_max, current.rlim_max}
                                     : rlimit{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) {
    if (finite_hard) return;
    // Some systems accept "unlimited" and quietly keep the old soft limit.
    struct rlimit now;
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur != current.rlim_cur) return;
    wanted = {3200, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
  }
  // Starts as a copy so that the log line still has the first reading if the next call fails.
  struct rlimit now = current;
  ::getrlimit(RLIMIT_NOFILE, &now);
  framework_log().msg("unable to set RLIMIT_NOFILE: current value " + limits_text(now));
}

std::vector<std::string> get_local_addresses_sync() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    throw std::system_error(errno, std::generic_category(), "getifaddrs");
  }
  // Takes over the list only after getifaddrs has succeeded, and frees it on each way out,
  // including an exception while the vector grows.
  std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> owner(list, ::freeifaddrs);
  std::vector<std::string> addresses;
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* address = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
      addresses.emplace_back(text);
    }
  }
  return addresses;
}

std::uint16_t allocate_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "allocate_tcp_port: socket");
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // On success getsockname overwrites `address`, whose port was 0, with the port the system picked
  // at bind.
  if (::bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
    // Saved first because close may overwrite errno.
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "allocate_tcp_port: bind");
  }
  ::close(fd);
  // The socket structure holds the port in network byte order.
  return ntohs(address.sin_port);
}

}  // namespace merva::util
