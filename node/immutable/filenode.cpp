/*
 * Serves reads, checks and repairs of an immutable file, working on its ciphertext. The plaintext
 * node passes reads, checks and repairs down to the ciphertext node it contains, and adds a
 * decryption step to reads. Reads and segment requests share one download node and one status
 * object, while a check builds a new checker over the servers connected at that moment. A repair
 * begins with such a check and uploads only when the file is unhealthy. The decrypting consumer is
 * a separate route to plaintext: it wraps another consumer and decrypts what is written through
 * it.
 */
#include "node/immutable/filenode.hpp"

#include <chrono>

#include "node/immutable/checker.hpp"
#include "node/immutable/repairer.hpp"

namespace merva::immutable {

// --- CiphertextFileNode ---------------------------------------------------------

CiphertextFileNode::CiphertextFileNode(std::shared_ptr<const CHKFileVerifierURI> verifycap,
                                       std::shared_ptr<IStorageBroker> storage_broker,
                                       std::shared_ptr<client::SecretHolder> secret_holder,
                                       std::shared_ptr<downloader::ITerminator> terminator,
                                       std::shared_ptr<client::History> history)
    : verifycap_(std::move(verifycap)),
      storage_broker_(std::move(storage_broker)),
      secret_holder_(std::move(secret_holder)),
      terminator_(std::move(terminator)),
      history_(std::move(history)) {
  // The cap is dereferenced without a test in the other methods, so a null one has to be refused
  // here.
  if (!verifycap_) throw std::invalid_argument("CiphertextFileNode needs a CHK verify cap");
}

// The status comes first because the download node is created with it. The two tests are separate:
// if creating the node throws, the next call retries that step alone and does not add a second
// entry to the history.
downloader::DownloadNode& CiphertextFileNode::download_node() {
  if (!status_) {
    status_ = std::make_shared<downloader::DownloadStatus>(verifycap_->storage_index(),
                                                           verifycap_->size());
    if (history_) history_->add_download(status_);
  }
  if (!node_) {
    node_ = downloader::DownloadNode::create(verifycap_, storage_broker_, secret_holder_,
                                             terminator_, history_, status_);
  }
  return *node_;
}

// The download node is made before the Deferred is returned, so download_status() is already set
// while the read is still running.
Deferred<std::shared_ptr<IConsumer>> CiphertextFileNode::read(std::shared_ptr<IConsumer> consumer,
                                                              std::uint64_t offset,
                                                              std::optional<std::uint64_t> size,
                                                              downloader::PieceTransform transform) {
  return download_node().read(std::move(consumer), offset, size, std::move(transform));
}

std::pair<Deferred<downloader::Segment>, std::shared_ptr<downloader::Cancel>>
CiphertextFileNode::get_segment(std::uint64_t segnum) {
  return download_node().get_segment(segnum);
}

// Asking for the size alone also creates the download node, and with it a history entry when there
// is a history.
Deferred<std::uint64_t> CiphertextFileNode::get_segment_size() {
  return download_node().get_segsize();
}

Deferred<std::shared_ptr<const ICheckResults>> CiphertextFileNode::check(
    std::shared_ptr<IMonitor> monitor, bool verify, bool add_lease) {
  // A snapshot: servers that connect after this line take no part in the check.
  const ServerSet connected = storage_broker_->get_connected_servers();
  auto checker = std::make_shared<Checker>(
      verifycap_, std::vector<std::shared_ptr<IServer>>(connected.begin(), connected.end()), verify,
      add_lease, secret_holder_, std::move(monitor));
  return checker->start().then(
      [](std::shared_ptr<const CheckResults> r) -> std::shared_ptr<const ICheckResults> {
        return r;
      });
}

Deferred<std::shared_ptr<const ICheckAndRepairResults>> CiphertextFileNode::check_and_repair(
    std::shared_ptr<IMonitor> monitor, bool verify, bool add_lease) {
  // The monitor is passed by copy because the repairer needs it again below.
  std::shared_ptr<const ICheckResults> cr = co_await check(monitor, verify, add_lease);
  auto crr = std::make_shared<CheckAndRepairResults>(verifycap_->storage_index());
  crr->pre_repair_results = cr;
  if (cr->is_healthy()) {
    // Nothing was changed, so both results point to the same object and repair_attempted is left
    // as it was constructed.
    crr->post_repair_results = cr;
    co_return crr;
  }
  crr->repair_attempted = true;
  crr->repair_successful = false;
  std::shared_ptr<UploadResults> ur;
  try {
    auto repairer = std::make_shared<Repairer>(*this, storage_broker_, secret_holder_, monitor);
    ur = co_await repairer->start();
  } catch (...) {
    crr->repair_failure = std::current_exception();
  }
  // A failed repair leaves the coroutine as an exception, so the lines below can rely on `ur`
  // having been set by a repair that finished.
  if (crr->repair_failure) std::rethrow_exception(crr->repair_failure);
  // The new state is worked out from the first check and the upload's results; no second check is
  // started here.
  auto post = make_post_repair_results(*cr, *ur);
  // Success means the file is healthy afterwards. An upload that finishes but leaves it unhealthy
  // is still returned as a result, with this flag false.
  crr->repair_successful = post->is_healthy();
  crr->post_repair_results = post;
  co_return crr;
}

// --- DecryptingConsumer -------------------------------------------------------

DecryptingConsumer::DecryptingConsumer(std::shared_ptr<IConsumer> consumer, BytesView readkey,
                                       std::uint64_t offset)
    : consumer_(std::move(consumer)),
      decryptor_(crypto::aes::create_decryptor_at(readkey, offset)) {}

void DecryptingConsumer::registerProducer(std::shared_ptr<IProducer> producer, bool streaming) {
  consumer_->registerProducer(std::move(producer), streaming);
}

void DecryptingConsumer::unregisterProducer() { consumer_->unregisterProducer(); }

// The decryptor is positioned once, in the constructor, and no position is given here, so writes
// must arrive in file order without gaps. Started at offset 1000, a first write of 500 bytes
// covers 1000 to 1499 and the next must begin at 1500.
void DecryptingConsumer::write(BytesView ciphertext) {
  double started = downloader::now();
  auto t0 = std::chrono::steady_clock::now();
  buffer_.resize(ciphertext.size());
  decryptor_.process(ciphertext, buffer_);
  // Taken before the plaintext is handed on, so the consumer's own time is not counted as
  // decryption.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Both reporting hooks are optional and stay null until their setters are called.
  if (read_ev_) read_ev_->update(0, elapsed, 0);
  if (ds_) ds_->add_misc_event("AES", started, downloader::now());
  // The consumer is handed buffer_ itself, which the next write overwrites, so it must copy any
  // bytes it wants to keep.
  consumer_->write(buffer_);
}

// --- ImmutableFileNode ----------------------------------------------------------

ImmutableFileNode::ImmutableFileNode(std::shared_ptr<const CHKFileURI> filecap,
                                     std::shared_ptr<IStorageBroker> storage_broker,
                                     std::shared_ptr<client::SecretHolder> secret_holder,
                                     std::shared_ptr<downloader::ITerminator> terminator,
                                     std::shared_ptr<client::History> history)
    : u_(filecap ? std::move(filecap)
                 : throw std::invalid_argument("ImmutableFileNode needs a CHK read cap")),
      readkey_(u_->key()),
      cnode_(u_->verify_cap(), std::move(storage_broker), std::move(secret_holder),
             std::move(terminator), std::move(history)) {}

Deferred<std::shared_ptr<IConsumer>> ImmutableFileNode::read(std::shared_ptr<IConsumer> consumer,
                                                             std::uint64_t offset,
                                                             std::optional<std::uint64_t> size) {
  // Each piece is decrypted on MervaCPU as it arrives (AES-CTR is addressed
  // by position), and the pieces are written in order.
  auto decrypt = [key = readkey_](std::uint64_t at, BytesView ciphertext,
                                  std::span<std::uint8_t> plaintext) {
    // Each piece gets its own decryptor and the key is captured by value, so pieces share no
    // cipher state and may be decrypted in any order. A piece at byte 40 starts in counter block 2
    // (40 / 16) with 8 key-stream bytes skipped.
    crypto::aes::create_decryptor_at(key, at).process(ciphertext, plaintext);
  };
  return cnode_.read(consumer, offset, size, std::move(decrypt));
}

Deferred<Bytes> ImmutableFileNode::download_to_data() { return util::download_to_data(*this); }

// An immutable file has a single version, so the node answers with itself. Unlike the checks
// below, this needs a node owned by a shared pointer: shared_from_this() throws otherwise.
Deferred<std::shared_ptr<IReadable>> ImmutableFileNode::get_best_readable_version() {
  return succeed(std::static_pointer_cast<IReadable>(shared_from_this()));
}

Deferred<std::shared_ptr<const ICheckResults>> ImmutableFileNode::check(
    std::shared_ptr<IMonitor> monitor, bool verify, bool add_lease) {
  // A node held by a shared pointer stays alive until its check ends.
  return cnode_.check(std::move(monitor), verify, add_lease)
      .then([keep = weak_from_this().lock()](std::shared_ptr<const ICheckResults> r) { return r; });
}

Deferred<std::shared_ptr<const ICheckAndRepairResults>> ImmutableFileNode::check_and_repair(
    std::shared_ptr<IMonitor> monitor, bool verify, bool add_lease) {
  // The repair coroutine keeps using cnode_, a member of this node, after each wait. The captured
  // pointer keeps that member alive; it is null for a node not owned by a shared pointer, whose
  // owner must then keep it alive.
  return cnode_.check_and_repair(std::move(monitor), verify, add_lease)
      .then([keep = weak_from_this().lock()](std::shared_ptr<const ICheckAndRepairResults> r) {
        return r;
      });
}

bool ImmutableFileNode::operator==(const Interface& other) const {
  auto* node = dynamic_cast<const ImmutableFileNode*>(&other);
  // Picks the overload for ImmutableFileNode, which compares the caps, so this does not call
  // itself.
  return node != nullptr && *this == *node;
}

}  // namespace merva::immutable
