// A stand-in helper node for the grid tests, built from the client node's own
// pieces: main tub on 127.0.0.1, introducer client, storage broker, secrets,
// statistics provider and history, and the upload helper made as the client
// node makes it (private/helper.furl). Prints "FURL <helper FURL>" once the
// broker is connected to SERVERS storage servers. Runs until killed.
//
// On SIGUSR1 it prints "STATS name=value ..." with the helper's statistics.
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <iostream>
#include <string>

#include "node/client/client.hpp"
#include "node/client/history.hpp"
#include "node/client/secret_holder.hpp"
#include "node/client/storage_client.hpp"
#include "node/core/stats.hpp"
#include "node/immutable/helper.hpp"
#include "node/introducer/client.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/version.hpp"
#include "tests/support/die_with_parent.hpp"

int main(int argc, char** argv) {
  using namespace merva;
  tests::die_with_parent();
  if (argc != 4) {
    std::cerr << "usage: helper_node_program BASEDIR INTRODUCER_FURL SERVERS\n";
    return 2;
  }
  const std::string basedir = argv[1];
  const std::size_t servers = std::stoul(argv[3]);
  util::EventLoop loop;
  create_node_dir(basedir, PRIVATE_README);
  NodeConfig config = read_config(basedir, "client.port", {}, client_valid_config());
  auto tub = rpc::Tub::create(loop, config.get_private_path("node.pem"));
  auto port = tub->listen_on("tcp:0:interface=127.0.0.1");
  tub->set_location("tcp:127.0.0.1:" + std::to_string(port));

  auto ic = std::make_shared<introducer::IntroducerClient>(
      *tub, argv[2], config.nickname(), std::string(full_app_version), "1.0.0",
      [&config] { return client::_sequencer(config); },
      config.get_private_path("introducer_default_cache.yaml"));
  auto broker = std::make_shared<client::StorageFarmBroker>(
      true, [&loop](const auto&) { return rpc::Tub::create(loop, std::nullopt); }, nullptr);
  broker->use_introducer(*ic);
  broker->start_service();
  ic->start_service();

  auto stats = std::make_shared<StatsProvider>();
  auto history = std::make_shared<client::History>(stats);
  immutable::HelperService service = immutable::make_helper_service(
      *tub, broker, client::SecretHolder::from_config(config), stats, history, basedir);

  boost::asio::signal_set usr1(loop.io(), SIGUSR1);
  std::function<void()> wait_for_signal = [&] {
    usr1.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      std::string line = "STATS";
      for (const auto& [key, value] : service.helper->get_stats()) {
        line += " " + key.as_text() + "=" + std::to_string(value.as_int64());
      }
      std::cout << line << std::endl;
      wait_for_signal();
    });
  };
  wait_for_signal();

  static_cast<void>(broker->when_connected_enough(servers).then([&] {
    std::cout << "FURL " << service.furl << std::endl;
  }));
  loop.run();
}
