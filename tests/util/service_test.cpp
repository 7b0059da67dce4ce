/*
 * Covers a tree of services in which starting or stopping the parent does the same to its
 * children. Recorder children write to one shared log, so a single vector shows the order across
 * all of them. A child's stop can also be left pending, which shows whether the parent waits for
 * it.
 */
#include "node/util/service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace merva::util {
namespace {

// Records its start and stop in a shared log; its stop can be held open.
class Recorder : public Service {
 public:
  Recorder(std::string name, std::vector<std::string>* log) : log_(log) {
    set_name(std::move(name));
  }
  void start_service() override {
    Service::start_service();
    log_->push_back("start " + name());
  }
  Deferred<void> stop_service() override {
    (void)Service::stop_service();
    log_->push_back("stop " + name());
    // The caller gets stop_result in place of the base class's result, so a test decides when and
    // how the stop ends.
    return stop_result;
  }
  Deferred<void> stop_result = succeed();

 private:
  std::vector<std::string>* log_;
};

class ServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> add(const std::string& name) {
    auto child = std::make_shared<Recorder>(name, &log);
    root.add_service(child);
    return child;
  }
  // Declared before root and so destroyed after it, because the children root holds keep a raw
  // pointer to this log.
  std::vector<std::string> log;
  MultiService root;
};

TEST_F(ServiceTest, StartsInOrderAddedAndStopsInReverse) {
  add("a");
  add("b");
  add("c");
  root.start_service();
  auto stopped = root.stop_service();
  EXPECT_TRUE(stopped.succeeded());
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b",
                                           "stop a"}));
  EXPECT_FALSE(root.running());
}

TEST_F(ServiceTest, StopWaitsForEveryChildAndReportsTheFirstFailure) {
  auto a = add("a");
  auto b = add("b");
  // A new Deferred has not fired, so the stop of a stays open until the callback below. By then b
  // has already failed, yet the parent reports that only once a is done.
  a->stop_result = Deferred<void>();
  b->stop_result = fail(std::runtime_error("b would not stop"));
  root.start_service();
  auto stopped = root.stop_service();
  EXPECT_FALSE(stopped.called());
  a->stop_result.callback();
  EXPECT_THROW(stopped.value(), std::runtime_error);
  (void)b->stop_result.failure();
}

TEST_F(ServiceTest, ChildAddedToRunningParentStartsAtOnce) {
  root.start_service();
  auto late = add("late");
  EXPECT_TRUE(late->running());
  // Removing a running child also stops it, and the result tells when that stop is complete.
  EXPECT_TRUE(root.remove_service(*late).succeeded());
  EXPECT_FALSE(late->running());
  EXPECT_EQ(late->parent(), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"start late", "stop late"}));
}

TEST_F(ServiceTest, NamesFindChildrenAndMustBeUnique) {
  auto a = add("a");
  EXPECT_EQ(root.get_service_named("a"), a);
  EXPECT_THROW(root.get_service_named("zz"), std::out_of_range);
  EXPECT_THROW(add("a"), std::logic_error);
  // The parent finds children by name, so a child cannot be renamed while it belongs to one.
  EXPECT_THROW(a->set_name("renamed"), std::logic_error);
  EXPECT_THROW(root.add_service(a), std::logic_error);  // already has a parent

  auto orphan = std::make_shared<Recorder>("orphan", &log);
  // The same link as add_service, made from the child's side. The root is not running, so nothing
  // starts.
  orphan->set_service_parent(root);
  EXPECT_EQ(orphan->parent(), &root);
  EXPECT_TRUE(orphan->disown_service_parent().succeeded());
  EXPECT_THROW(root.get_service_named("orphan"), std::out_of_range);
}

}  // namespace
}  // namespace merva::util
