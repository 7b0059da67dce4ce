// A stand-in introducer node for the grid tests: the introducer node made by
// create_introducer from BASEDIR, listening on 127.0.0.1 only (a merva.cfg
// naming a free port is written on first start and kept, so a restarted
// introducer has the same FURL). Prints "FURL <furl>" once it runs. Runs
// until killed.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "node/introducer/server.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/iputil.hpp"
#include "tests/support/die_with_parent.hpp"

int main(int argc, char** argv) {
  using namespace merva;
  tests::die_with_parent();
  if (argc != 2) {
    std::cerr << "usage: introducer_program BASEDIR\n";
    return 2;
  }
  std::filesystem::path basedir = argv[1];
  std::filesystem::create_directories(basedir);
  if (!std::filesystem::exists(basedir / "merva.cfg")) {
    std::string port = std::to_string(util::allocate_tcp_port());
    std::ofstream(basedir / "merva.cfg")
        << "[node]\nnickname = introducer\ntub.port = tcp:" << port
        << ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" << port << "\n";
  }
  util::EventLoop loop;
  auto created = introducer::create_introducer(basedir.string());
  std::shared_ptr<introducer::IntroducerNode> node;
  try {
    node = created.value();
  } catch (const std::exception& e) {
    std::cerr << "introducer_program: " << e.what() << "\n";
    return 1;
  }
  node->start_service();
  std::cout << "FURL " << node->introducer_url() << std::endl;
  loop.run();
}
