// A stand-in client node for the helper grid tests: its own tub, and the
// uploader service with a helper FURL, built as the client node builds it.
// Once the helper is held it uploads FILE (convergence secret of 32 bytes of
// 7, encoding 3-of-10 with happiness 7), prints "DONE <read cap> <ciphertext
// the helper fetched> <shares pushed>" and exits 0; a failed upload prints
// "FAILED <error>" and exits 1.
//
// --stall-after BYTES: the plaintext source gives no more than BYTES and
// then never answers, printing "STALLED" (the test then kills the client).
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "node/client/storage_client.hpp"
#include "node/immutable/uploader.hpp"
#include "node/util/eventloop.hpp"
#include "tests/support/die_with_parent.hpp"

namespace {

using namespace merva;

class Client : public util::MultiService, public immutable::IUploaderClient {
 public:
  Client(rpc::Tub& tub, std::shared_ptr<IStorageBroker> broker)
      : tub_(tub), broker_(std::move(broker)) {}
  DefaultEncodingParameters get_encoding_parameters() const override { return {3, 7, 10}; }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override { return broker_; }
  std::shared_ptr<client::SecretHolder> get_secret_holder() const override { return secrets_; }
  rpc::Tub* get_tub() const override { return &tub_; }

 private:
  rpc::Tub& tub_;
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<client::SecretHolder> secrets_ =
      std::make_shared<client::SecretHolder>(Bytes(32, 1), Bytes(32, 2));
};

// Gives `stall_after` bytes of plaintext, then nothing ever again.
class StallingData final : public immutable::Data {
 public:
  StallingData(Bytes data, Bytes convergence, std::uint64_t stall_after)
      : Data(std::move(data), std::move(convergence)), stall_after_(stall_after) {}

  Deferred<std::vector<Bytes>> read(std::uint64_t length) override {
    if (served_ >= stall_after_) {
      if (!told_) std::cout << "STALLED" << std::endl;
      told_ = true;
      return Deferred<std::vector<Bytes>>();
    }
    const std::uint64_t limit = std::min(length, stall_after_ - served_);
    served_ += limit;
    return Data::read(limit);
  }

 private:
  std::uint64_t stall_after_;
  std::uint64_t served_ = 0;
  bool told_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  tests::die_with_parent();
  if (argc != 4 && !(argc == 6 && std::string(argv[4]) == "--stall-after")) {
    std::cerr << "usage: upload_client_program BASEDIR HELPER_FURL FILE [--stall-after BYTES]\n";
    return 2;
  }
  const std::filesystem::path basedir = argv[1];
  std::filesystem::create_directories(basedir);
  std::ifstream in(argv[3], std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  util::EventLoop loop;
  auto tub = rpc::Tub::create(loop, (basedir / "node.pem").string());
  auto broker = std::make_shared<client::StorageFarmBroker>(
      true, [&loop](const auto&) { return rpc::Tub::create(loop, std::nullopt); }, nullptr);
  auto client = std::make_shared<Client>(*tub, broker);
  auto uploader = std::make_shared<immutable::Uploader>(std::string(argv[2]));
  client->add_service(uploader);
  client->start_service();

  const Bytes convergence(32, 7);
  std::shared_ptr<IUploadable> source =
      argc == 6 ? std::make_shared<StallingData>(data, convergence, std::stoull(argv[5]))
                : std::make_shared<immutable::Data>(data, convergence);
  int status = 1;
  std::function<void()> when_held = [&] {
    if (!uploader->get_helper_info().second) {
      loop.call_later(0.02, [&] { when_held(); });
      return;
    }
    static_cast<void>(uploader->upload(source, &loop).then(
        [&](std::shared_ptr<immutable::UploadResults> results) {
          std::cout << "DONE " << to_text(results->get_uri()) << " "
                    << results->get_ciphertext_fetched() << " " << results->get_pushed_shares()
                    << std::endl;
          status = 0;
          loop.stop();
        },
        [&](std::exception_ptr failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            std::cout << "FAILED " << e.what() << std::endl;
          }
          loop.stop();
        }));
  };
  when_held();
  loop.run();
  return status;
}
