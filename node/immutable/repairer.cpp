// The immutable repairer: see repairer.hpp.
#include "node/immutable/repairer.hpp"

#include <set>
#include <stdexcept>
#include <utility>

#include "node/immutable/checker.hpp"
#include "node/immutable/chk_uploader.hpp"
#include "node/immutable/filenode.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/base32.hpp"
#include "node/util/consumer.hpp"

namespace merva::immutable {

// Runs a repair as an upload whose source is the repairer itself: run() hands this object to a
// CHKUploader, and the IEncryptedUploadable methods answer for the file node. run() fills params_
// before the uploader starts, because get_all_encoding_parameters() fails without them. Reads
// share offset_, which only moves forward, so one object covers one pass over the file. The
// closing comparison of cap strings decides whether the repair counts. make_post_repair_results()
// uses no repairer state; it merges a check's records with those of the upload.
Repairer::Repairer(CiphertextFileNode& filenode, std::shared_ptr<IStorageBroker> storage_broker,
                   std::shared_ptr<client::SecretHolder> secret_holder,
                   std::shared_ptr<IMonitor> monitor, util::EventLoop* clock)
    : filenode_(filenode),
      storage_broker_(std::move(storage_broker)),
      secret_holder_(std::move(secret_holder)),
      monitor_(std::move(monitor)),
      clock_(clock != nullptr ? *clock : util::EventLoop::current()),
      log_prefix_(to_text(util::b2a(filenode.get_storage_index())).substr(0, 5)) {
  if (!storage_broker_ || !secret_holder_) {
    throw std::invalid_argument("Repairer of " + log_prefix_ +
                                " needs the storage broker and the client's secret holder");
  }
}

util::MessageId Repairer::log(std::string_view text, util::LogFields fields) {
  return util::msg(log_prefix_ + ": " + std::string(text), std::move(fields),
                   {.facility = "kestrovia.immutable.repairer"});
}

Deferred<std::shared_ptr<UploadResults>> Repairer::start() { return run(); }

Deferred<std::shared_ptr<UploadResults>> Repairer::run() {
  // Keeps the repairer alive across the waits below and is also the upload's source.
  // shared_from_this() needs an owning shared_ptr, so a repairer on the stack cannot be started.
  auto self = shared_from_this();
  log("starting repair");
  const std::uint64_t segment_size = co_await filenode_.get_segment_size();
  const auto& cap = *filenode_.get_verify_cap();
  // Set before the uploader exists, since the upload may ask for the parameters. With happy = 0
  // the selection test "effective < min_happiness" cannot hold, so a repair does not fail for want
  // of servers.
  params_ = EncodingParameters{
      .k = cap.needed_shares(), .happy = 0, .n = cap.total_shares(), .segment_size = segment_size};
  CHKUploader uploader(storage_broker_, secret_holder_, &clock_);
  std::shared_ptr<UploadResults> results =
      co_await uploader.start(std::static_pointer_cast<IEncryptedUploadable>(self));
  const Bytes made = results->get_verifycapstr();
  const Bytes own = cap.to_string();
  // Checked only after the upload has finished: a mismatch is reported to the caller, but this
  // code takes back nothing that was already sent.
  if (made != own) {
    const std::string text = "repair failed: the repair upload made " + to_text(made) +
                             ", not the file's own " + to_text(own);
    log(text);
    throw RepairFailedError(text);
  }
  co_return results;
}

void Repairer::set_upload_status(std::shared_ptr<IUploadStatus> upload_status) {
  upload_status_ = std::move(upload_status);
}

Deferred<std::uint64_t> Repairer::get_size() { return succeed(filenode_.get_size()); }

Deferred<EncodingParameters> Repairer::get_all_encoding_parameters() {
  if (!params_) {
    return fail<EncodingParameters>(
        std::logic_error("Repairer of " + log_prefix_ + ": encoding parameters before start"));
  }
  return succeed(*params_);
}

Deferred<Bytes> Repairer::get_storage_index() { return succeed(filenode_.get_storage_index()); }

Deferred<std::vector<Bytes>> Repairer::read_encrypted(std::uint64_t length, bool) {
  util::precondition(length != 0, "Repairer: read_encrypted of 0 bytes");
  auto consumer = std::make_shared<util::MemoryConsumer>();
  // The start is copied before offset_ moves on. Two calls for 100 bytes read from 0 and from 100,
  // even if the second comes before the first has finished; a failed read does not move offset_
  // back.
  const std::uint64_t offset = offset_;
  // Advanced at once: the encoder asks for each segment in turn.
  offset_ += length;
  // The callback's capture keeps the consumer alive until the read ends, and the chunks are then
  // moved out rather than copied.
  return filenode_.read(consumer, offset, length).then([consumer](std::shared_ptr<IConsumer>) {
    return std::move(consumer->chunks);
  });
}

std::shared_ptr<const CheckResults> make_post_repair_results(const ICheckResults& pre,
                                                             const IUploadResults& repair) {
  ImmutableCheckFacts facts;
  facts.uri = pre.get_uri();
  facts.storage_index = pre.get_storage_index();
  facts.k = pre.get_encoding_needed();
  facts.n = pre.get_encoding_expected();
  facts.corrupt = pre.get_corrupt_shares();
  facts.incompatible = pre.get_incompatible_shares();
  // Servers are told apart by id: the check and the upload hold the same
  // server objects, but a server id is what both records promise.
  std::map<ShareNumber, std::set<Bytes>> seen;
  // The first server object seen for a share and server id is kept and later ones are dropped, so
  // the order of calls decides the order in the share map.
  auto add = [&](ShareNumber shnum, const ServerPtr& server) {
    if (seen[shnum].insert(server->get_serverid()).second) facts.sharemap[shnum].push_back(server);
  };
  for (const auto& [identifier, servers] : pre.get_sharemap()) {
    const auto* shnum = std::get_if<ShareNumber>(&identifier);
    if (shnum == nullptr) continue;  // immutable results key shares by number only
    for (const auto& server : servers) add(*shnum, server);
  }
  std::set<Bytes> responding;
  auto respond = [&](const ServerPtr& server) {
    if (responding.insert(server->get_serverid()).second) {
      facts.servers_responding.push_back(server);
    }
  };
  for (const auto& server : pre.get_servers_responding()) respond(server);
  // If the check found share 0 at A and the upload reports share 0 at A and share 3 at B, the
  // result maps 0 to A and 3 to B, with A and B responding. Corrupt and incompatible shares stay
  // as the check recorded them.
  for (const auto& [shnum, servers] : repair.get_sharemap()) {
    for (const auto& server : servers) {
      add(shnum, server);
      respond(server);
    }
  }
  return make_immutable_check_results(std::move(facts));
}

}  // namespace merva::immutable
