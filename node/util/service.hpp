// The service tree: the node and each of its long-lived parts (storage
// server, introducer client, web gateway, ...) are Services; a MultiService
// holds children, starts them in the order they were added and stops them in
// the reverse order. The node's main starts the root and stops it on exit.
//
// Children are owned through std::shared_ptr; a child knows its parent by a
// plain pointer, cleared when it leaves the parent or the parent goes.
// Loop-thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "node/util/deferred.hpp"

namespace merva::util {

class MultiService;

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service() = default;
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Overrides call these first (or last) to keep the running flag.
  virtual void start_service();
  virtual Deferred<void> stop_service();

  bool running() const { return running_; }
  const std::string& name() const { return name_; }
  // Throws std::logic_error once the service has a parent (the parent keys
  // its children by name).
  void set_name(std::string name);
  MultiService* parent() const { return parent_; }

  // parent.add_service(this). REQUIRES: this is owned by a std::shared_ptr.
  void set_service_parent(MultiService& parent);
  // parent()->remove_service(*this); throws std::logic_error without parent.
  Deferred<void> disown_service_parent();

 private:
  friend class MultiService;
  std::string name_;
  MultiService* parent_ = nullptr;
  bool running_ = false;
};

class MultiService : public Service {
 public:
  ~MultiService() override;

  // Starts the children in the order they were added.
  void start_service() override;
  // Stops the children in reverse order (each is asked without waiting for
  // the one before); fires once all have stopped, or fails with the failure
  // of the first child (in the order added) whose stop failed.
  Deferred<void> stop_service() override;

  // Adds a child, started at once when this service runs. Throws
  // std::logic_error when the child has a parent or its name is taken.
  void add_service(std::shared_ptr<Service> child);
  // Removes a child, stopping it when this service runs (the result is its
  // stop); throws std::logic_error when it is not a child.
  Deferred<void> remove_service(Service& child);

  // Throws std::out_of_range when no child has that name.
  std::shared_ptr<Service> get_service_named(std::string_view name) const;
  const std::vector<std::shared_ptr<Service>>& services() const { return children_; }

 private:
  std::vector<std::shared_ptr<Service>> children_;
};

}  // namespace merva::util
