// The stand-in node programs end with the test process that started them,
// so a test that aborts never leaves nodes running that hold its output
// open (and keep ctest waiting). Linux only, like the rest of the tests.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace merva::tests {

// Call first thing in main(). The signal comes when the thread that spawned
// this process ends; the tests spawn from their main thread.
inline void die_with_parent() {
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the request was made.
  if (::getppid() != parent) ::_exit(1);
}

}  // namespace merva::tests
