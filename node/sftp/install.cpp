/*
 * Registers a factory that turns a client node and its SFTP options into an SFTP server, filling
 * an SFTPClient with the node's loop, secret, temp directory and callbacks.
 */
#include "node/sftp/install.hpp"

#include "node/immutable/upload.hpp"
#include "node/node/client.hpp"
#include "node/sftp/server.hpp"
#include "node/util/fileutil.hpp"

namespace merva::sftp {

void install_sftp_server() {
  // Captures nothing: all the factory needs comes from its two arguments.
  node::_Client::set_sftp_server_factory(
      [](node::_Client& client,
         const node::_Client::SFTPOptions& options) -> std::shared_ptr<util::Service> {
        SFTPClient sftp_client;
        sftp_client.loop = &client.loop();
        node::_Client* c = &client;
        // The server is a child service of the client: it never outlives it.
        sftp_client.create_node_from_uri = [c](const Bytes& cap) {
          return c->create_node_from_uri(cap);
        };
        sftp_client.convergence = client.get_secret_holder()->get_convergence_secret();
        // Reads the encoding parameters and secret at each call, unlike `convergence` above, which
        // is fetched once here.
        sftp_client.make_key_pass = [c] {
          return std::make_shared<immutable::ConvergentKeyPass>(
              c->get_encoding_parameters(), std::nullopt,
              c->get_secret_holder()->get_convergence_secret());
        };
        // Local copies of open files go where the gateway spools bodies.
        const NodeConfig& config = client.config();
        sftp_client.tempdir = config.get_config_path(config.get_config("node", "tempdir", "tmp"));
        util::make_dirs(sftp_client.tempdir);
        // The constructor throws if the account file is unset or a host key file cannot be read;
        // listening begins only at `start_service`.
        return std::make_shared<SFTPServer>(std::move(sftp_client), options.accountfile,
                                            options.port, options.host_pubkey_file,
                                            options.host_privkey_file);
      });
}

}  // namespace merva::sftp
