// CHK uploader: see chk_uploader.hpp.
#include "node/immutable/chk_uploader.hpp"

#include <stdexcept>
#include <utility>

#include "node/util/base32.hpp"
#include "node/util/eventlogutil.hpp"

namespace merva::immutable {

// The status record is active from construction on, not from start(); within this class only
// start() clears the flag, when the upload ends. A record passed in gets the same two settings as
// a new one.
CHKUploader::CHKUploader(std::shared_ptr<IStorageBroker> storage_broker,
                         std::shared_ptr<client::SecretHolder> secret_holder,
                         util::EventLoop* clock, double query_timeout,
                         std::shared_ptr<UploadStatus> status)
    : storage_broker_(std::move(storage_broker)),
      secret_holder_(std::move(secret_holder)),
      clock_(clock != nullptr ? clock : &util::EventLoop::current()),
      query_timeout_(query_timeout),
      logger_("merva.upload"),
      status_(status ? std::move(status) : std::make_shared<UploadStatus>()) {
  logger_.log("CHKUploader starting");
  status_->set_helper(false);
  status_->set_active(true);
}

// Wraps start_encrypted() so that both ways out clear the active flag before the caller sees the
// result or the exception. started_ is taken before anything is awaited, so the total timing
// covers selection and encoding too.
Deferred<std::shared_ptr<UploadResults>> CHKUploader::start(
    std::shared_ptr<IEncryptedUploadable> uploadable) {
  util::Action action = util::start_action("immutable:upload:chk:start");
  util::AsyncActionContext context(action);
  started_ = now();
  logger_.log("starting upload");
  uploadable->set_upload_status(status_);
  std::shared_ptr<UploadResults> results;
  try {
    results = co_await context.wait(start_encrypted(uploadable));
  } catch (...) {
    status_->set_active(false);
    action.fail(std::current_exception());
    throw;
  }
  status_->set_active(false);
  action.finish();
  co_return results;
}

// encoder_ is set before start_encrypted() first waits, so an abort during server selection
// already reaches the encoder.
void CHKUploader::abort() {
  if (encoder_) encoder_->abort();
}

// Each step feeds the next: the encoder must have the uploadable before its parameters are read,
// selection needs those parameters, and the encoder needs the selected buckets before it starts. A
// failed selection fails the inner action, then this one, then the one in start(), as each catch
// block rethrows.
Deferred<std::shared_ptr<UploadResults>> CHKUploader::start_encrypted(
    std::shared_ptr<IEncryptedUploadable> uploadable) {
  util::Action action = util::start_action("immutable:upload:chk:start-encrypted");
  util::AsyncActionContext context(action);
  try {
    const double encrypted_start = now();
    encoder_ = std::make_shared<Encoder>(std::nullopt, status_);
    if (ciphertext_check_) encoder_->set_ciphertext_check(ciphertext_check_);
    co_await context.wait(encoder_->set_encrypted_uploadable(uploadable));

    Shareholders shareholders;
    {
      util::Action locate = util::start_action("immutable:upload:locate-all-shareholders");
      util::AsyncActionContext locate_context(locate);
      try {
        const double selection_start = now();
        storage_index_elapsed_ = selection_start - encrypted_start;
        const Bytes si = encoder_->get_param("storage_index").as_bytes();
        const std::string upload_id = to_text(util::b2a(si)).substr(0, 5);
        logger_.log("using storage index " + upload_id);
        // The encoder lists the counts as k, happy, n, but get_shareholders() takes n, k, happy:
        // counts of 3, 7, 10 are passed on as 10, 3, 7.
        const Value counts = encoder_->get_param("share_counts");
        const auto k = static_cast<std::uint32_t>(counts.items().at(0).as_uint64());
        const auto happy = static_cast<std::uint32_t>(counts.items().at(1).as_uint64());
        const auto n = static_cast<std::uint32_t>(counts.items().at(2).as_uint64());
        auto selector = std::make_shared<Merva2ServerSelector>(upload_id, std::nullopt, status_,
                                                               clock_, query_timeout_);
        try {
          shareholders = co_await locate_context.wait(selector->get_shareholders(
              storage_broker_, secret_holder_, si, encoder_->get_param("share_size").as_uint64(),
              encoder_->get_param("block_size").as_uint64(),
              encoder_->get_param("num_segments").as_uint64(), n, k, happy,
              encoder_->get_uri_extension_size()));
        } catch (...) {
          // Cancelled (the upload's client went away): its queries run on.
          selector->abandon();
          throw;
        }
        peer_selection_elapsed_ = now() - selection_start;
        util::LogFields trackers;
        for (const auto& t : shareholders.trackers) {
          std::set<ShareNumber> shares = t->bucket_shares();
          trackers.emplace_back(t->get_name(), util::LogValue(shares));
        }
        locate.add_success_fields({{"upload_trackers", util::LogValue::map(std::move(trackers))}});
        locate.finish();
      } catch (...) {
        locate.fail(std::current_exception());
        throw;
      }
    }
    // Also fills sharemap_, from which the results below look up the server of each placed share.
    set_shareholders(shareholders);

    std::shared_ptr<const IVerifierURI> verifycap = co_await context.wait(encoder_->start());

    UploadResultsFields fields;
    // The share map is optional in the results: it must exist before the loop dereferences it, and
    // it stays present but empty when no share was placed.
    fields.sharemap.emplace();
    // Only shares the encoder reports as placed are listed, not every bucket selected. Shares 3
    // and 5 placed on one server give two sharemap entries and one servermap entry holding both
    // numbers.
    for (ShareNumber shnum : encoder_->get_shares_placed()) {
      const auto& server = sharemap_.at(shnum)->get_server();
      (*fields.sharemap)[shnum].insert(server);
      fields.servermap[server].insert(shnum);
    }
    fields.timings["total"] = now() - started_;
    fields.timings["storage_index"] = storage_index_elapsed_;
    fields.timings["peer_selection"] = peer_selection_elapsed_;
    // Written last, so an encoder timing with the same name as one above would replace it.
    for (const auto& [name, seconds] : encoder_->get_times()) fields.timings[name] = seconds;
    fields.file_size = co_await context.wait(uploadable->get_size());
    fields.ciphertext_fetched = 0;
    fields.preexisting_shares = preexisting_shares_;
    fields.pushed_shares = encoder_->get_shares_placed().size();
    fields.uri_extension_data = ueb_value_map(encoder_->get_uri_extension_data());
    fields.uri_extension_hash = encoder_->get_uri_extension_hash();
    fields.verifycapstr = verifycap->to_string();
    auto results = std::make_shared<UploadResults>(std::move(fields));
    status_->set_results(results);
    action.finish();
    co_return results;
  } catch (...) {
    action.fail(std::current_exception());
    throw;
  }
}

// Gives the encoder the buckets to write and a map of who holds which share. With share 0 already
// on server A and a bucket for share 1 at B, the buckets are {1}, the server map is {0: A, 1: B},
// and sharemap_ holds only share 1.
void CHKUploader::set_shareholders(const Shareholders& shareholders) {
  // Counts share numbers, not servers: a share already held by two servers counts once.
  preexisting_shares_ = shareholders.preexisting.size();
  std::map<ShareNumber, std::shared_ptr<IStorageBucketWriter>> buckets;
  ShareMap servermap = shareholders.preexisting;
  for (const auto& tracker : shareholders.trackers) {
    for (const auto& [shnum, bucket] : tracker->buckets()) {
      // Selection leaves each share at one tracker; two would be our own bug.
      if (!buckets.emplace(shnum, bucket).second) {
        // The encoder has not been given the buckets yet, so every tracker is aborted here before
        // the throw.
        for (const auto& t : shareholders.trackers) t->abort();
        throw std::logic_error("internal error: share " + std::to_string(shnum) +
                               " has buckets at two servers");
      }
      sharemap_[shnum] = tracker;
      servermap[shnum].insert(tracker->get_serverid());
    }
  }
  logger_.log("set_shareholders; " + std::to_string(buckets.size()) + " buckets, " +
              std::to_string(preexisting_shares_) + " preexisting shares");
  encoder_->set_shareholders(std::move(buckets), std::move(servermap));
}

}  // namespace merva::immutable
