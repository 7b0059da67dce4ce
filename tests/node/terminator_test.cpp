// The terminator stops what is still alive of what registered with it, and
// keeps nothing alive itself.
#include "node/node/terminator.hpp"

#include <gtest/gtest.h>

namespace merva::node {
namespace {

// Appends its id to the test's vector when stopped, so the vector shows both who was stopped and
// in which order. It keeps only a reference, so the vector must outlive it.
class Stoppable final : public immutable::downloader::IStoppable {
 public:
  explicit Stoppable(std::vector<int>& stopped, int id) : stopped_(stopped), id_(id) {}
  void stop() override { stopped_.push_back(id_); }

 private:
  std::vector<int>& stopped_;
  int id_;
};

TEST(Terminator, StopsTheLiveObjectsWhenItStops) {
  util::EventLoop loop(util::ClockKind::test);
  std::vector<int> stopped;
  auto terminator = std::make_shared<Terminator>();
  auto first = std::make_shared<Stoppable>(stopped, 1);
  auto gone = std::make_shared<Stoppable>(stopped, 2);
  auto third = std::make_shared<Stoppable>(stopped, 3);
  terminator->start_service();
  terminator->register_stoppable(first);
  terminator->register_stoppable(gone);
  terminator->register_stoppable(third);
  std::weak_ptr<Stoppable> watch = gone;
  // This was the last strong reference: if the weak one expires here, the registration holds none.
  gone.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(stopped.empty());
  EXPECT_TRUE(terminator->stop_service().succeeded());
  // Id 2 is skipped because its object is gone; the others come in the order they registered.
  EXPECT_EQ(stopped, (std::vector<int>{1, 3}));
  EXPECT_FALSE(terminator->running());
}

}  // namespace
}  // namespace merva::node
