// The repairer: publishes a mutable file's best recoverable version again,
// as a new version with the next sequence number, over a map that found
// every share on every server (bad ones too), so old, missing and bad shares
// are all replaced. It refuses, unless forced, when the grid shows a newer
// unrecoverable version or two competing versions of one sequence number.
//
// Loop-thread only; one Repairer serves one repair.
#pragma once

#include <memory>
#include <stdexcept>

#include "node/core/check_interfaces.hpp"
#include "node/core/monitor.hpp"
#include "node/mutable/filenode.hpp"
#include "node/mutable/servermap.hpp"

namespace merva::mutable_ {

class MustForceRepairError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RepairRequiresWritecapError : public std::runtime_error {
 public:
  RepairRequiresWritecapError()
      : std::runtime_error(
            "Sorry, repair currently requires a writecap, to set the write-enabler properly.") {}
};

class RepairResults final : public IRepairResults {
 public:
  explicit RepairResults(std::shared_ptr<ServerMap> map) : servermap(std::move(map)) {}
  void set_successful(bool successful) { successful_ = successful; }
  bool get_successful() const override { return successful_; }
  std::string to_string() const { return ""; }
  // The map the repair ended with.
  std::shared_ptr<ServerMap> servermap;

 private:
  bool successful_ = false;
};

class Repairer : public std::enable_shared_from_this<Repairer> {
 public:
  Repairer(std::shared_ptr<MutableFileNode> node,
           std::shared_ptr<const ICheckResults> check_results,
           std::shared_ptr<IStorageBroker> storage_broker, std::shared_ptr<client::History> history,
           std::shared_ptr<IMonitor> monitor);

  // Fails with MustForceRepairError, RepairRequiresWritecapError (before
  // anything is read or written), or the failure of the read or publish.
  Deferred<std::shared_ptr<RepairResults>> start(bool force = false);

 private:
  std::shared_ptr<MutableFileNode> node_;
  std::shared_ptr<const ICheckResults> check_results_;
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<client::History> history_;
  std::shared_ptr<IMonitor> monitor_;
};

}  // namespace merva::mutable_
