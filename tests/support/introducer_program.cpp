// A stand-in introducer node for the grid tests: the hub on a tub listening
// on 127.0.0.1, its FURL kept in <basedir>/private/introducer.furl and
// printed as "FURL <furl>". Runs until killed.
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "node/introducer/server.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/eventloop.hpp"

int main(int argc, char** argv) {
  using namespace merva;
  if (argc != 2) {
    std::cerr << "usage: introducer_program BASEDIR\n";
    return 2;
  }
  std::string basedir = argv[1];
  std::filesystem::create_directories(basedir + "/private");
  util::EventLoop loop;
  auto tub = rpc::Tub::create(loop, basedir + "/private/node.pem");
  auto port = tub->listen_on("tcp:0:interface=127.0.0.1");
  tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
  auto hub = std::make_shared<introducer::IntroducerService>(loop);
  hub->start_service();
  std::string furl = tub->register_reference(hub->remote(), basedir + "/private/introducer.furl");
  std::cout << "FURL " << furl << std::endl;
  loop.run();
}
