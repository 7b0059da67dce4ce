/*
 * Runs the descriptor-limit, local-address and port helpers against the real operating system. The
 * limit tests work in a forked child, because limits belong to the whole process and an
 * unprivileged one cannot raise a hard limit again once it is lowered; the child sends its final
 * limits back over a pipe. Where the starting limits cannot be set, those tests skip instead of
 * failing.
 */
#include "node/util/iputil.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace merva::util {
namespace {

// Runs increase_rlimits in a child process that starts from the limits
// (soft, hard), so this process keeps its own; returns the child's limits
// afterwards, or nullopt when it could not set the starting ones.
std::optional<std::pair<rlim_t, rlim_t>> limits_after(rlim_t soft, rlim_t hard) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    struct rlimit limits = {soft, hard};
    // The zeros double as the failure report: when setrlimit refuses the starting limits, the
    // parent receives a hard limit of 0 and answers nullopt.
    rlim_t result[2] = {0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &limits) == 0) {
      increase_rlimits();
      ::getrlimit(RLIMIT_NOFILE, &limits);
      result[0] = limits.rlim_cur;
      result[1] = limits.rlim_max;
    }
    (void)!::write(fds[1], result, sizeof result);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now, so a child that dies early makes the read
  // return end of file instead of blocking.
  rlim_t result[2] = {0, 0};
  bool got = ::read(fds[0], result, sizeof result) == sizeof result;
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  if (!got || result[1] == 0) return std::nullopt;
  return std::make_pair(result[0], result[1]);
}

TEST(IncreaseRlimits, RaisesALowSoftLimitToTheHardLimit) {
  auto after = limits_after(256, 10240);
  if (!after) GTEST_SKIP() << "this process may not set a hard limit of 10240";
  EXPECT_EQ(*after, std::make_pair(rlim_t{10240}, rlim_t{10240}));
}

TEST(IncreaseRlimits, LeavesASufficientSoftLimit) {
  auto after = limits_after(4096, 10240);
  if (!after) GTEST_SKIP() << "this process may not set a hard limit of 10240";
  EXPECT_EQ(*after, std::make_pair(rlim_t{4096}, rlim_t{10240}));
}

TEST(LocalAddresses, IncludeLoopbackAsDottedQuads) {
  std::vector<std::string> addresses = get_local_addresses_sync();
  EXPECT_THAT(addresses, ::testing::Contains("127.0.0.1"));
  for (const std::string& a : addresses) {
    EXPECT_THAT(a, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
  }
}

TEST(AllocateTcpPort, AnswersAPortThatCanBeListenedOnAtOnce) {
  std::uint16_t port = allocate_tcp_port();
  ASSERT_NE(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // SO_REUSEADDR is not set, so this fails if a listening socket still holds the port.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

}  // namespace
}  // namespace merva::util
