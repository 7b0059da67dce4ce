// The mutable checker: how healthy one mutable file is. It updates a fresh
// server map, optionally reads and verifies every share of the best version,
// decides whether the file needs repair, and packs its findings into a
// CheckResults record with a summary and a report. MutableCheckAndRepairer
// does the same in MODE_WRITE and then repairs the file when it needs it;
// its post-repair record comes from a fresh check after the repair.
//
// Loop-thread only; one checker serves one check.
#pragma once

#include <memory>
#include <vector>

#include "node/core/check_results.hpp"
#include "node/core/monitor.hpp"
#include "node/mutable/filenode.hpp"
#include "node/mutable/retrieve.hpp"
#include "node/mutable/servermap.hpp"

namespace merva::mutable_ {

class MutableChecker : public std::enable_shared_from_this<MutableChecker> {
 public:
  MutableChecker(std::shared_ptr<MutableFileNode> node, std::shared_ptr<IStorageBroker> broker,
                 std::shared_ptr<client::History> history, std::shared_ptr<IMonitor> monitor,
                 std::string_view mode = MODE_CHECK);

  // OperationCancelledError when the monitor is cancelled.
  Deferred<std::shared_ptr<const CheckResults>> check(bool verify = false, bool add_lease = false);
  bool need_repair() const { return need_repair_; }
  const std::shared_ptr<ServerMap>& servermap() const { return servermap_; }

 protected:
  std::shared_ptr<const CheckResults> make_results(const ServerMap& map) const;

  std::shared_ptr<MutableFileNode> node_;
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<client::History> history_;
  std::shared_ptr<IMonitor> monitor_;
  std::string mode_;
  std::vector<BadShare> bad_shares_;
  bool need_repair_ = false;
  std::shared_ptr<ServerMap> servermap_;
};

class MutableCheckAndRepairer : public std::enable_shared_from_this<MutableCheckAndRepairer> {
 public:
  MutableCheckAndRepairer(std::shared_ptr<MutableFileNode> node,
                          std::shared_ptr<IStorageBroker> broker,
                          std::shared_ptr<client::History> history,
                          std::shared_ptr<IMonitor> monitor);

  // A repair that fails is recorded as unsuccessful with its failure, and
  // the operation fails with it.
  Deferred<std::shared_ptr<const CheckAndRepairResults>> check(bool verify = false,
                                                               bool add_lease = false);

 private:
  std::shared_ptr<MutableFileNode> node_;
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<client::History> history_;
  std::shared_ptr<IMonitor> monitor_;
};

}  // namespace merva::mutable_
