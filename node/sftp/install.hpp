// Installs the SFTP server into the client node: with [sftpd]enabled the
// node then starts an SFTPServer over its own node maker and convergence
// secret. Called once by the node program's main.
#pragma once

namespace merva::sftp {

void install_sftp_server();

}  // namespace merva::sftp
