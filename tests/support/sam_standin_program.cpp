// The SAM stand-in as a program, for tests of a node that launches its own
// I2P router: it takes the router's command line, serves SAM on
// 127.0.0.1 at --sam.port=N and ignores the rest. It runs until it is
// signalled or the test process ends.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "tests/support/die_with_parent.hpp"
#include "tests/support/sam_standin.hpp"

int main(int argc, char** argv) {
  merva::tests::die_with_parent();
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--sam.port=")) port = std::atol(argv[i] + 11);
  }
  if (port <= 0 || port > 65535) {
    std::cerr << "sam_standin_program: no --sam.port=N\n";
    return 2;
  }
  merva::tests::SamStandIn bridge(false, static_cast<std::uint16_t>(port));
  for (;;) ::pause();
}
