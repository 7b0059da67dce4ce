// A stand-in storage node for the test of replayed announcements, built
// from the client node's own pieces: main tub on 127.0.0.1, storage server,
// introducer client, and the storage announcement published once (twice
// with --publish-twice).
// Prints "SERVERID <server id>" once published. Runs until killed.
//
// --https serves the storage protocol over HTTPS on the same port too (the
// tub's protocol switch) and announces its NURLs beside the FURL.
#include <functional>
#include <iostream>
#include <string>

#include "node/client/client.hpp"
#include "node/core/protocol_switch.hpp"
#include "node/introducer/client.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/process_setup.hpp"
#include "node/util/version.hpp"
#include "tests/support/die_with_parent.hpp"

int main(int argc, char** argv) {
  using namespace merva;
  util::set_up_process();  // as the node program's main
  tests::die_with_parent();
  if (argc < 3) {
    std::cerr
        << "usage: storage_node_program BASEDIR INTRODUCER_FURL [--publish-twice] [--https]\n";
    return 2;
  }
  std::string basedir = argv[1];
  bool twice = false, https = false;
  for (int i = 3; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--publish-twice") {
      twice = true;
    } else if (flag == "--https") {
      https = true;
    } else {
      std::cerr << "storage_node_program: unknown option " << flag << "\n";
      return 2;
    }
  }
  util::EventLoop loop;
  create_node_dir(basedir, PRIVATE_README);
  NodeConfig config = read_config(basedir, "client.port", {}, client_valid_config());
  auto tub = https ? create_tub_with_https_support(loop, config.get_private_path("node.pem"))
                   : rpc::Tub::create(loop, config.get_private_path("node.pem"));
  auto port = tub->listen_on("tcp:0:interface=127.0.0.1");
  tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
  auto server =
      std::make_shared<storage::StorageServer>(config.get_config_path("storage"), tub->node_id());
  server->start_service();
  auto ic = std::make_shared<introducer::IntroducerClient>(
      *tub, argv[2], config.nickname(), std::string(full_app_version), "1.0.0",
      [&config] { return client::_sequencer(config); },
      config.get_private_path("introducer_default_cache.yaml"));
  ic->start_service();
  auto [private_key, public_key] = client::load_or_create_node_key(config);
  Value ann = client::make_storage_announcement(config, *tub, server, public_key);
  client::publish_storage({ic.get()}, ann, private_key);
  // The second publication once the first has gone out on the connection.
  std::function<void()> again = [&] {
    if (!ic->connected_to_introducer()) {
      loop.call_later(0.05, [&] { again(); });
      return;
    }
    client::publish_storage({ic.get()}, ann, private_key);
    std::cout << "REPUBLISHED" << std::endl;
  };
  if (twice) again();
  Bytes key = crypto::ed25519::string_from_verifying_key(public_key);
  std::cout << "SERVERID " << to_text(key).substr(4) << std::endl;
  loop.run();
}
