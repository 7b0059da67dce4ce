#include "node/util/waiters.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace merva::util {
namespace {

// Every waiter fires, with the failure when one is given; a waiter added by
// one that fires waits for the next call, and one already fired (cancelled)
// is passed over.
TEST(FireWaiters, FiresThoseWaitingNow) {
  for (const bool failing : {false, true}) {
    const std::exception_ptr why =
        failing ? std::make_exception_ptr(std::runtime_error("gone")) : nullptr;
    Deferred<void> first, cancelled, last, added;
    std::vector<Deferred<void>> waiters{first, cancelled, last};
    auto add = [&] { waiters.push_back(added); };
    (void)first.then(add, [&](std::exception_ptr) { add(); });
    cancelled.cancel();
    fire_waiters(waiters, why);
    for (Deferred<void>* d : {&first, &last}) {
      ASSERT_TRUE(d->called()) << failing;
      EXPECT_EQ(d->failed(), failing) << failing;
      if (failing) {
        EXPECT_EQ(d->failure(), why);
      }
    }
    EXPECT_THROW(std::rethrow_exception(cancelled.failure()), CancelledError);
    ASSERT_EQ(waiters.size(), 1u) << failing;
    EXPECT_FALSE(added.called()) << failing;
    fire_waiters(waiters, why);
    EXPECT_TRUE(added.called()) << failing;
    if (failing) static_cast<void>(added.failure());
  }
}

}  // namespace
}  // namespace merva::util
