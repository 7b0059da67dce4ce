// Uploads to a grid of real storage node processes through the uploader
// service, for the download grid tests and the download benchmark: a client
// node's part (encoding parameters, broker, secrets) and one upload call.
//
// Call from the test's thread, never from inside a running loop.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "node/core/uri.hpp"
#include "node/immutable/uploader.hpp"
#include "tests/support/process_grid.hpp"

namespace merva::immutable::downloader::testing {

// What the uploader service takes from its client node.
class UploadClient : public util::MultiService, public IUploaderClient {
 public:
  UploadClient(std::shared_ptr<IStorageBroker> broker, DefaultEncodingParameters params)
      : broker_(std::move(broker)), params_(params) {}
  DefaultEncodingParameters get_encoding_parameters() const override { return params_; }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override { return broker_; }
  std::shared_ptr<client::SecretHolder> get_secret_holder() const override { return secrets_; }

 private:
  std::shared_ptr<IStorageBroker> broker_;
  DefaultEncodingParameters params_;
  std::shared_ptr<client::SecretHolder> secrets_ =
      std::make_shared<client::SecretHolder>(Bytes(32, 1), Bytes(32, 2));
};

// Uploads `source` to the grid's servers; the read cap.
inline std::shared_ptr<const CHKFileURI> upload_to_grid(
    tests::ProcessGrid& grid, std::shared_ptr<IUploadable> source, DefaultEncodingParameters params,
    std::chrono::milliseconds deadline = std::chrono::minutes(2)) {
  auto client = std::make_shared<UploadClient>(grid.broker(), params);
  auto uploader = std::make_shared<Uploader>();
  client->add_service(uploader);
  client->start_service();
  auto results = grid.wait(uploader->upload(std::move(source)), deadline);
  grid.wait(client->stop_service());
  return CHKFileURI::init_from_string(results->get_uri());
}

}  // namespace merva::immutable::downloader::testing
