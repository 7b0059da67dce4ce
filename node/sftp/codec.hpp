// The SFTP version 3 packet codec: the framing of the channel's byte stream
// into packets, the decoder of client requests and the encoders of replies.
//
// Everything decoded comes from the network: every length is checked
// against the bytes that are there before anything is allocated for it, and
// a packet longer than MAX_PACKET_LENGTH is refused from its length field.
// Failures are `PacketError`s. Used by the dispatcher; no state beyond the
// framer's buffer; thread-agnostic.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "node/sftp/sftp_format.hpp"
#include "node/util/bytes.hpp"

namespace merva::sftp {

// A packet that cannot be read: the session cannot go on with it.
class PacketError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// SFTP attributes. `ctime` and `createtime` have no field in version 3: the
// handler fills them beside the others, and the encoder leaves them out.
struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
  std::optional<std::uint32_t> ctime;
  std::optional<std::uint32_t> createtime;
  // (type, data) pairs of the extended attributes, in packet order.
  std::vector<std::pair<std::string, std::string>> extended;

  bool operator==(const Attrs&) const = default;
};

// One client request. Which fields are set depends on the type:
//   INIT: version; OPEN: path, flags, attrs; CLOSE, FSTAT, READDIR: handle;
//   READ: handle, offset, length; WRITE: handle, offset, data;
//   LSTAT, STAT, OPENDIR, REMOVE, RMDIR, REALPATH, READLINK: path;
//   SETSTAT, MKDIR: path, attrs; FSETSTAT: handle, attrs;
//   RENAME, SYMLINK: path, path2; EXTENDED: extension, data (the rest).
struct Request {
  std::uint8_t type = 0;
  std::uint32_t id = 0;  // the version for INIT
  Bytes path;
  Bytes path2;
  Bytes handle;
  Bytes data;
  std::string extension;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t flags = 0;
  Attrs attrs;
};

// Reads the fields of a packet body from the front, each bounded by what is
// left.
class PacketReader {
 public:
  explicit PacketReader(BytesView data) : rest_(data) {}
  std::uint8_t get_u8();
  std::uint32_t get_u32();
  std::uint64_t get_u64();
  // A string: a 4-byte length and that many bytes.
  Bytes get_string();
  Attrs get_attrs();
  std::size_t remaining() const { return rest_.size(); }
  BytesView rest() const { return rest_; }

 private:
  BytesView take(std::size_t n, const char* what);
  BytesView rest_;
};

// Appends fields to an owned buffer; `packet` prefixes the length.
class PacketWriter {
 public:
  explicit PacketWriter(std::uint8_t type) { put_u8(type); }
  // Fields only, without a type (the data of an extended reply).
  PacketWriter() = default;
  PacketWriter& put_u8(std::uint8_t v);
  PacketWriter& put_u32(std::uint32_t v);
  PacketWriter& put_u64(std::uint64_t v);
  PacketWriter& put_string(BytesView s);
  PacketWriter& put_string(std::string_view s) { return put_string(as_bytes_view(s)); }
  PacketWriter& put_attrs(const Attrs& attrs);
  // The length field followed by the body.
  Bytes packet() const;
  const Bytes& body() const { return body_; }

 private:
  Bytes body_;
};

// A request from one packet body (type byte first, length field removed).
// PacketError for a truncated field, a string longer than the packet, or an
// unknown type (the dispatcher answers an unknown type by its id when it can
// read one: see `request_id`).
Request decode_request(BytesView packet);
// The id of a packet whose type is not one of the requests, when there is
// one to answer.
std::optional<std::uint32_t> request_id(BytesView packet);

// One entry of a NAME reply.
struct NameEntry {
  Bytes filename;
  Bytes longname;
  Attrs attrs;
};

Bytes encode_version(const std::vector<std::pair<std::string, std::string>>& extensions);
Bytes encode_status(std::uint32_t id, std::uint32_t code, std::string_view message);
Bytes encode_handle(std::uint32_t id, BytesView handle);
Bytes encode_data(std::uint32_t id, BytesView data);
Bytes encode_name(std::uint32_t id, const std::vector<NameEntry>& entries);
Bytes encode_attrs(std::uint32_t id, const Attrs& attrs);
Bytes encode_extended_reply(std::uint32_t id, BytesView data);

// Cuts the channel's byte stream into packet bodies.
class PacketFramer {
 public:
  void feed(BytesView data) { append(buffer_, data); }
  // The next complete packet body, or none until more bytes arrive.
  // PacketError for a length of 0 or above MAX_PACKET_LENGTH; consumed
  // bytes are dropped as packets are taken.
  std::optional<Bytes> next();
  // Bytes fed and not yet taken as packets.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  Bytes buffer_;
  std::size_t start_ = 0;
};

}  // namespace merva::sftp
