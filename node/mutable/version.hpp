// One version of a mutable file, chosen from a server map by its node:
// readers stream or download it; writers overwrite the file, change it
// through a modifier with retries when another writer interferes, or write a
// byte range in place (MDMF; SDMF and maps an in-place update cannot use are
// rewritten whole).
//
// Each version runs its operations one after another, every result on a
// later turn of the loop. Loop-thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "node/core/node_interfaces.hpp"
#include "node/mutable/filenode.hpp"
#include "node/mutable/publish.hpp"
#include "node/mutable/serializer.hpp"
#include "node/mutable/servermap.hpp"

namespace merva::mutable_ {

// The default backoffer: waits of about e, e^2 and e^3 seconds (normally
// spread, never negative), then gives up with the failure at the fourth.
class BackoffAgent {
 public:
  static constexpr double INITIAL_DELAY = 1.0;
  static constexpr double FACTOR = 2.718281828459045;
  static constexpr double JITTER = 0.11962656492;
  static constexpr int MAX_TRIES = 4;

  // The random spread of a wait: one draw from a normal distribution of
  // this mean and standard deviation. Tests pass their own to reach tails
  // that a real draw almost never does.
  using Draw = std::function<double(double mean, double deviation)>;
  BackoffAgent();
  explicit BackoffAgent(Draw draw);

  Deferred<void> delay(MutableFileVersion& version, std::exception_ptr failure);
  // The next wait in seconds (none at the fourth call): for delay and tests.
  std::optional<double> next_delay();

 private:
  Draw draw_;
  double delay_ = INITIAL_DELAY;
  int count_ = 0;
};

// A backoffer over a new BackoffAgent: modify's default.
Backoffer default_backoffer();

class MutableFileVersion : public IMutableFileVersion,
                           public IWriteable,
                           public std::enable_shared_from_this<MutableFileVersion> {
 public:
  // Without a write key the version is read-only.
  MutableFileVersion(std::shared_ptr<MutableFileNode> node, std::shared_ptr<ServerMap> servermap,
                     VersionInfo version, std::optional<Bytes> writekey);

  std::uint64_t get_sequence_number() const override { return version_.seqnum; }
  std::optional<Bytes> get_writekey() const override { return writekey_; }
  bool is_readonly() const override { return !writekey_; }
  bool is_mutable() const override { return true; }
  std::optional<Bytes> get_storage_index() const override;
  std::optional<std::uint64_t> get_size() const override { return version_.datalen; }
  // Not offered: the map belongs to the version's own operations.
  std::shared_ptr<ServerMap> get_servermap() const override;
  const VersionInfo& get_version() const { return version_; }
  void set_downloader_hints(std::map<std::string, std::uint64_t> hints) {
    downloader_hints_ = std::move(hints);
  }
  const std::map<std::string, std::uint64_t>& get_downloader_hints() const {
    return downloader_hints_;
  }

  Deferred<std::shared_ptr<IConsumer>> read(
      std::shared_ptr<IConsumer> consumer, std::uint64_t offset = 0,
      std::optional<std::uint64_t> size = std::nullopt) override;
  Deferred<Bytes> download_to_data() override;
  // The whole version, fetching and checking the signing key as well.
  Deferred<Bytes> download_to_data(bool fetch_privkey);

  Deferred<std::shared_ptr<IPublishStatus>> overwrite(
      std::shared_ptr<IMutableUploadable> new_contents) override;
  Deferred<std::shared_ptr<IPublishStatus>> modify(Modifier modifier) override;
  Deferred<std::shared_ptr<IPublishStatus>> modify(Modifier modifier, Backoffer backoffer);
  Deferred<void> update(std::shared_ptr<IMutableUploadable> data, std::uint64_t offset) override;

 private:
  Deferred<std::shared_ptr<IConsumer>> read_now(std::shared_ptr<IConsumer> consumer,
                                                std::uint64_t offset,
                                                std::optional<std::uint64_t> size,
                                                const VersionInfo& version, bool fetch_privkey);
  Deferred<std::shared_ptr<IPublishStatus>> publish_now(std::shared_ptr<IMutableUploadable> data);
  Deferred<std::shared_ptr<IPublishStatus>> modify_now(Modifier modifier, Backoffer backoffer);
  Deferred<void> update_in_place(std::shared_ptr<IMutableUploadable> data, std::uint64_t offset);
  void require_writeable() const;

  std::shared_ptr<MutableFileNode> node_;
  std::shared_ptr<ServerMap> servermap_;
  VersionInfo version_;
  std::optional<Bytes> writekey_;
  std::map<std::string, std::uint64_t> downloader_hints_;
  Serializer serializer_;
};

}  // namespace merva::mutable_
