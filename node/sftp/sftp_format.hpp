// The SFTP version 3 wire constants: packet types, status codes, open flags
// and attribute flags (codec.hpp reads and writes the packets). Constants
// only; used by the codec, the attribute mapping and the dispatcher.
#pragma once

#include <cstdint>

namespace merva::sftp {

// The protocol version the dispatcher speaks (and answers to any INIT).
inline constexpr std::uint32_t SFTP_VERSION = 3;

// The largest packet accepted or sent, length field excluded. A length above
// it ends the session before anything is allocated for the packet.
inline constexpr std::uint32_t MAX_PACKET_LENGTH = 256 * 1024;
// The most bytes one READ answers; larger requests get fewer bytes, as the
// protocol allows.
inline constexpr std::uint32_t MAX_READ_LENGTH = 64 * 1024;

enum PacketType : std::uint8_t {
  SSH_FXP_INIT = 1,
  SSH_FXP_VERSION = 2,
  SSH_FXP_OPEN = 3,
  SSH_FXP_CLOSE = 4,
  SSH_FXP_READ = 5,
  SSH_FXP_WRITE = 6,
  SSH_FXP_LSTAT = 7,
  SSH_FXP_FSTAT = 8,
  SSH_FXP_SETSTAT = 9,
  SSH_FXP_FSETSTAT = 10,
  SSH_FXP_OPENDIR = 11,
  SSH_FXP_READDIR = 12,
  SSH_FXP_REMOVE = 13,
  SSH_FXP_MKDIR = 14,
  SSH_FXP_RMDIR = 15,
  SSH_FXP_REALPATH = 16,
  SSH_FXP_STAT = 17,
  SSH_FXP_RENAME = 18,
  SSH_FXP_READLINK = 19,
  SSH_FXP_SYMLINK = 20,
  SSH_FXP_STATUS = 101,
  SSH_FXP_HANDLE = 102,
  SSH_FXP_DATA = 103,
  SSH_FXP_NAME = 104,
  SSH_FXP_ATTRS = 105,
  SSH_FXP_EXTENDED = 200,
  SSH_FXP_EXTENDED_REPLY = 201,
};

enum StatusCode : std::uint32_t {
  SSH_FX_OK = 0,
  SSH_FX_EOF = 1,
  SSH_FX_NO_SUCH_FILE = 2,
  SSH_FX_PERMISSION_DENIED = 3,
  SSH_FX_FAILURE = 4,
  SSH_FX_BAD_MESSAGE = 5,
  SSH_FX_NO_CONNECTION = 6,
  SSH_FX_CONNECTION_LOST = 7,
  SSH_FX_OP_UNSUPPORTED = 8,
};

enum OpenFlag : std::uint32_t {
  SSH_FXF_READ = 0x01,
  SSH_FXF_WRITE = 0x02,
  SSH_FXF_APPEND = 0x04,
  SSH_FXF_CREAT = 0x08,
  SSH_FXF_TRUNC = 0x10,
  SSH_FXF_EXCL = 0x20,
};

enum AttrFlag : std::uint32_t {
  SSH_FILEXFER_ATTR_SIZE = 0x01,
  SSH_FILEXFER_ATTR_UIDGID = 0x02,
  SSH_FILEXFER_ATTR_PERMISSIONS = 0x04,
  SSH_FILEXFER_ATTR_ACMODTIME = 0x08,
  SSH_FILEXFER_ATTR_EXTENDED = 0x80000000u,
};

// File type bits of the permissions field.
inline constexpr std::uint32_t S_IFMT_BITS = 0170000;
inline constexpr std::uint32_t S_IFDIR_BITS = 0040000;
inline constexpr std::uint32_t S_IFREG_BITS = 0100000;

// The OpenSSH extensions the handler announces, under their published names.
inline constexpr const char* POSIX_RENAME_EXTENSION = "posix-rename@openssh.com";
inline constexpr const char* STATVFS_EXTENSION = "statvfs@openssh.com";
inline constexpr const char* FSTATVFS_EXTENSION = "fstatvfs@openssh.com";

}  // namespace merva::sftp
