// Entry point of the node program: the command line does everything, with
// the Tor and I2P providers, the web gateway and the SFTP server installed.
#include <iostream>
#include <string>
#include <vector>

#include "node/cli/runner.hpp"
#include "node/i2p/i2p_provider.hpp"
#include "node/sftp/install.hpp"
#include "node/tor/tor_provider.hpp"
#include "node/util/process_setup.hpp"
#include "node/web/webish.hpp"

int main(int argc, char** argv) {
  merva::util::set_up_process();
  merva::tor::install_tor_support();
  merva::i2p::install_i2p_support();
  merva::web::install_web_servers();
  merva::sftp::install_sftp_server();
  std::vector<std::string> args(argv, argv + argc);
  return merva::cli::run_command_line(args, std::cout, std::cerr, std::cin);
}
