// The SFTP server of a client node: an SSH server (libssh's server API for
// transport, key exchange, authentication and channels) that admits the
// public keys of the accounts file, gives each logged-in connection one user
// handler rooted at the account's root cap, serves the "sftp" subsystem
// through our own dispatcher, and refuses shells and commands except the
// one query sshfs sends ("df -P -k /").
//
// libssh runs non-blocking, driven by Asio's readiness of each connection's
// socket: on the node's event loop for the key exchange and the login, then
// on a transport thread (see transport_threads.hpp), which enciphers and
// sends while the loop does the SFTP work. The interface is loop-thread
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "node/sftp/auth.hpp"
#include "node/sftp/user_handler.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/service.hpp"

namespace merva::sftp {

// The server was configured without an accounts file.
class NeedRootcapLookupScheme : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The answer to "df -P -k /", and the refusal of every other shell or
// command, as the SSH session writes them.
inline constexpr std::string_view DF_ANSWER =
    "Filesystem         1024-blocks      Used Available Capacity Mounted on\r\n"
    "merva                628318530 314159265 314159265      50% /\r\n";
inline constexpr std::string_view SHELL_REFUSAL =
    "This server supports only the SFTP protocol. It does not support SCP,\r\n"
    "interactive shell sessions, or commands other than one needed by sshfs.\r\n";

// What the server needs of the client node.
struct SFTPClient {
  util::EventLoop* loop = nullptr;
  SFTPUserHandler::NodeFromCap create_node_from_uri;
  std::optional<Bytes> convergence;
  // Where local copies of open files live: the node's [node]tempdir.
  std::string tempdir;
  KeyPassMaker make_key_pass;
};

class SFTPServer : public util::MultiService {
 public:
  // Reads the accounts file and both host key files now; their errors fail
  // the construction (NeedRootcapLookupScheme "must provide an account file"
  // without an accounts file).
  SFTPServer(SFTPClient client, std::optional<std::string> accountfile, std::string sftp_portstr,
             std::string pubkey_file, std::string privkey_file);
  ~SFTPServer() override;

  // The bound port once the server runs (for port 0 in tests).
  std::uint16_t port() const;

  class Listener;

 private:
  std::shared_ptr<Listener> listener_;
};

}  // namespace merva::sftp
