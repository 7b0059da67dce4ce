// Convergent uploads of request bodies; see convergent_upload.hpp.
#include "node/web/convergent_upload.hpp"

#include "node/node/client.hpp"

namespace merva::web {

namespace {

// Feeds the pieces the site shows it to the upload's key pass.
class KeyPassObserver final : public BodyObserver {
 public:
  // The observer holds its own reference to the pass, so convergent_uploadable can still take it
  // from the request once the body has arrived.
  explicit KeyPassObserver(std::shared_ptr<immutable::ConvergentKeyPass> pass)
      : pass(std::move(pass)) {}
  void observe(BytesView piece) noexcept override { pass->update(piece); }

  const std::shared_ptr<immutable::ConvergentKeyPass> pass;
};

}  // namespace

std::shared_ptr<BodyObserver> observe_convergent_key(node::_Client& client,
                                                     std::optional<std::uint64_t> declared_length) {
  // The secret comes from the same secret holder that convergent_uploadable asks, so the pass and
  // the upload that takes it are keyed alike.
  return std::make_shared<KeyPassObserver>(std::make_shared<immutable::ConvergentKeyPass>(
      client.get_encoding_parameters(), declared_length,
      client.get_secret_holder()->get_convergence_secret()));
}

std::shared_ptr<immutable::FileHandle> convergent_uploadable(
    const Request& req, node::_Client& client, const std::shared_ptr<RequestBody>& contents) {
  auto uploadable = std::make_shared<immutable::FileHandle>(
      contents->open(), client.get_secret_holder()->get_convergence_secret());
  // This compares the pointers, not the bytes. A form's file part is a different object from the
  // body, and a pass over the whole body would give it a wrong key.
  if (contents == req.body) {
    // The cast yields null when there is no observer or one of another kind; the uploadable is
    // then returned without a ready pass.
    if (auto observed = std::dynamic_pointer_cast<KeyPassObserver>(req.body_observer)) {
      uploadable->use_key_pass(observed->pass);
    }
  }
  return uploadable;
}

}  // namespace merva::web
