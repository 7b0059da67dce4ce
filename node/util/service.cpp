/*
 * A parent and its children are linked from both sides: the parent's list owns the child, and the
 * child's plain pointer leads back. Adding and removing update both links and bring the child in
 * line with a running parent. Starting and stopping set the parent's own flag first, then walk a
 * copy of the list, so children may join or leave meanwhile.
 */
#include "node/util/service.hpp"

#include <algorithm>
#include <stdexcept>

#include "node/util/deferredutil.hpp"

namespace merva::util {

void Service::start_service() { running_ = true; }

Deferred<void> Service::stop_service() {
  running_ = false;
  return succeed();
}

void Service::set_name(std::string name) {
  // add_service compares names only on entry, so a later rename could slip a duplicate past it.
  if (parent_)
    throw std::logic_error("cannot change the name of service '" + name_ + "' in a parent");
  name_ = std::move(name);
}

void Service::set_service_parent(MultiService& parent) { parent.add_service(shared_from_this()); }

Deferred<void> Service::disown_service_parent() {
  if (!parent_) throw std::logic_error("service '" + name_ + "' has no parent");
  return parent_->remove_service(*this);
}

MultiService::~MultiService() {
  // A child may outlive this parent through other shared pointers and must not keep a dangling
  // one.
  for (auto& child : children_) child->parent_ = nullptr;
}

void MultiService::start_service() {
  Service::start_service();
  // A child's start may add services; they start on their own when added.
  auto children = children_;
  for (auto& child : children) {
    if (!child->running()) child->start_service();
  }
}

Deferred<void> MultiService::stop_service() {
  (void)Service::stop_service();
  // Slots follow the order added though they are filled from the back: for A, B, C the stops run
  // C, B, A into slots 2, 1, 0.
  std::vector<Deferred<void>> stops(children_.size());
  auto children = children_;
  for (std::size_t i = children.size(); i-- > 0;) {
    try {
      stops[i] = children[i]->stop_service();
    } catch (...) {
      // A stop that throws directly becomes a failed result, so the remaining children are still
      // asked to stop.
      stops[i] = fail(std::current_exception());
    }
  }
  return DeferredListShouldSucceed(std::move(stops));
}

void MultiService::add_service(std::shared_ptr<Service> child) {
  if (!child) throw std::invalid_argument("add_service: no service");
  if (child->parent_) {
    throw std::logic_error("service '" + child->name_ + "' already has a parent");
  }
  // Unnamed services skip the check, so any number of them can share a parent.
  if (!child->name_.empty()) {
    for (auto& other : children_) {
      if (other->name_ == child->name_) {
        throw std::logic_error("cannot have two services with the name '" + child->name_ + "'");
      }
    }
  }
  child->parent_ = this;
  children_.push_back(child);
  if (running()) child->start_service();
}

Deferred<void> MultiService::remove_service(Service& child) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [&](const auto& c) { return c.get() == &child; });
  if (it == children_.end()) {
    throw std::logic_error("service '" + child.name_ + "' is not a child of this service");
  }
  // The list may hold the last reference, so this copy keeps the child alive through the erase and
  // the call to its stop.
  auto keep = *it;
  children_.erase(it);
  keep->parent_ = nullptr;
  if (running()) return keep->stop_service();
  return succeed();
}

std::shared_ptr<Service> MultiService::get_service_named(std::string_view name) const {
  // An empty name finds the first unnamed child.
  for (auto& child : children_) {
    if (child->name_ == name) return child;
  }
  throw std::out_of_range("no service named '" + std::string(name) + "'");
}

}  // namespace merva::util
