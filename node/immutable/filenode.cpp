#include "node/immutable/filenode.hpp"

#include <chrono>

namespace merva::immutable {

// --- CiphertextFileNode ---------------------------------------------------------

CiphertextFileNode::CiphertextFileNode(std::shared_ptr<const CHKFileVerifierURI> verifycap,
                                       std::shared_ptr<IStorageBroker> storage_broker,
                                       std::shared_ptr<Interface> secret_holder,
                                       std::shared_ptr<downloader::ITerminator> terminator,
                                       std::shared_ptr<downloader::IDownloadHistory> history)
    : verifycap_(std::move(verifycap)),
      storage_broker_(std::move(storage_broker)),
      secret_holder_(std::move(secret_holder)),
      terminator_(std::move(terminator)),
      history_(std::move(history)) {
  if (!verifycap_) throw std::invalid_argument("CiphertextFileNode needs a CHK verify cap");
}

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

Deferred<std::shared_ptr<IConsumer>> CiphertextFileNode::read(std::shared_ptr<IConsumer> consumer,
                                                              std::uint64_t offset,
                                                              std::optional<std::uint64_t> size) {
  return download_node().read(std::move(consumer), offset, size);
}

std::pair<Deferred<downloader::Segment>, std::shared_ptr<downloader::Cancel>>
CiphertextFileNode::get_segment(std::uint64_t segnum) {
  return download_node().get_segment(segnum);
}

Deferred<std::uint64_t> CiphertextFileNode::get_segment_size() {
  return download_node().get_segsize();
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

void DecryptingConsumer::write(BytesView ciphertext) {
  double started = downloader::now();
  auto t0 = std::chrono::steady_clock::now();
  buffer_.resize(ciphertext.size());
  decryptor_.process(ciphertext, buffer_);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (read_ev_) read_ev_->update(0, elapsed, 0);
  if (ds_) ds_->add_misc_event("AES", started, downloader::now());
  consumer_->write(buffer_);
}

// --- ImmutableFileNode ----------------------------------------------------------

ImmutableFileNode::ImmutableFileNode(std::shared_ptr<const CHKFileURI> filecap,
                                     std::shared_ptr<IStorageBroker> storage_broker,
                                     std::shared_ptr<Interface> secret_holder,
                                     std::shared_ptr<downloader::ITerminator> terminator,
                                     std::shared_ptr<downloader::IDownloadHistory> history)
    : u_(filecap ? std::move(filecap)
                 : throw std::invalid_argument("ImmutableFileNode needs a CHK read cap")),
      readkey_(u_->key()),
      cnode_(u_->verify_cap(), std::move(storage_broker), std::move(secret_holder),
             std::move(terminator), std::move(history)) {}

Deferred<std::shared_ptr<IConsumer>> ImmutableFileNode::read(std::shared_ptr<IConsumer> consumer,
                                                             std::uint64_t offset,
                                                             std::optional<std::uint64_t> size) {
  auto decryptor = std::make_shared<DecryptingConsumer>(consumer, readkey_, offset);
  return cnode_.read(decryptor, offset, size).then([consumer](std::shared_ptr<IConsumer>) {
    return consumer;
  });
}

Deferred<Bytes> ImmutableFileNode::download_to_data() { return util::download_to_data(*this); }

Deferred<std::shared_ptr<IReadable>> ImmutableFileNode::get_best_readable_version() {
  return succeed(std::static_pointer_cast<IReadable>(shared_from_this()));
}

bool ImmutableFileNode::operator==(const Interface& other) const {
  auto* node = dynamic_cast<const ImmutableFileNode*>(&other);
  return node != nullptr && *this == *node;
}

}  // namespace merva::immutable
