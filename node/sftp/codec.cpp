/*
 * Cuts the incoming byte stream into packets, decodes them as requests and encodes the replies,
 * with integers in big-endian order. Bytes fed to PacketFramer come out of next as packet bodies,
 * which decode_request reads field by field through PacketReader; its field reads go through take,
 * so a short packet ends in a PacketError. Replies are collected in a PacketWriter, and the length
 * prefix is computed once the body is complete. The order of the get and put calls is the wire
 * layout, so they cannot be rearranged.
 */
#include "node/sftp/codec.hpp"

#include <algorithm>

namespace merva::sftp {

BytesView PacketReader::take(std::size_t n, const char* what) {
  // Checked before the view is cut, as first(n) is undefined beyond the end. On failure nothing is
  // consumed.
  if (n > rest_.size()) throw PacketError(std::string("truncated ") + what);
  // A view into the packet, not a copy: it is valid only as long as the packet's bytes are.
  BytesView out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

std::uint8_t PacketReader::get_u8() { return take(1, "byte")[0]; }

std::uint32_t PacketReader::get_u32() {
  BytesView b = take(4, "uint32");
  // Each byte is widened first, as shifting a promoted int by 24 could reach the sign bit. The
  // bytes 00 00 01 02 give 258.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::uint64_t PacketReader::get_u64() {
  // The high half is read in its own statement because the operands of | have no fixed evaluation
  // order; in one expression the halves could be swapped.
  std::uint64_t high = get_u32();
  return (high << 32) | get_u32();
}

Bytes PacketReader::get_string() {
  std::uint32_t length = get_u32();
  BytesView s = take(length, "string");
  // Copies the bytes, so the result may outlive the packet. A length of 0 gives an empty string.
  return Bytes(s.begin(), s.end());
}

Attrs PacketReader::get_attrs() {
  Attrs attrs;
  // The flag word tells which fields follow, in a fixed order that put_attrs mirrors. Flag bits
  // not tested here are ignored, and no bytes are consumed for them.
  std::uint32_t flags = get_u32();
  if (flags & SSH_FILEXFER_ATTR_SIZE) attrs.size = get_u64();
  if (flags & SSH_FILEXFER_ATTR_UIDGID) {
    attrs.uid = get_u32();
    attrs.gid = get_u32();
  }
  if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) attrs.permissions = get_u32();
  if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    attrs.atime = get_u32();
    attrs.mtime = get_u32();
  }
  if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
    std::uint32_t count = get_u32();
    // Each pair takes at least its two length fields: a count beyond that
    // cannot be real, and the vector grows only with pairs that arrived.
    if (count > remaining() / 8) throw PacketError("extended attribute count exceeds the packet");
    // With 20 bytes left the check above admits at most 2 pairs. That is only an upper bound;
    // get_string still checks each length.
    for (std::uint32_t i = 0; i < count; ++i) {
      // Two statements fix the order, type before data; as arguments of one call they could be
      // read in either order.
      Bytes type = get_string();
      Bytes data = get_string();
      attrs.extended.emplace_back(to_text(type), to_text(data));
    }
  }
  return attrs;
}

PacketWriter& PacketWriter::put_u8(std::uint8_t v) {
  body_.push_back(v);
  return *this;
}

PacketWriter& PacketWriter::put_u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    body_.push_back(static_cast<std::uint8_t>(v >> shift));
  return *this;
}

PacketWriter& PacketWriter::put_u64(std::uint64_t v) {
  // High half first, as get_u64 expects.
  put_u32(static_cast<std::uint32_t>(v >> 32));
  return put_u32(static_cast<std::uint32_t>(v));
}

PacketWriter& PacketWriter::put_string(BytesView s) {
  // The length field has 32 bits, so the string must be shorter than 4 GiB.
  put_u32(static_cast<std::uint32_t>(s.size()));
  append(body_, s);
  return *this;
}

PacketWriter& PacketWriter::put_attrs(const Attrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= SSH_FILEXFER_ATTR_SIZE;
  // One flag covers both ids, so a uid without a gid is left out; atime and mtime are paired in
  // the same way. The conditions here must match those of the writes below, or the reader would
  // take one field for another.
  if (a.uid && a.gid) flags |= SSH_FILEXFER_ATTR_UIDGID;
  if (a.permissions) flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
  if (a.atime && a.mtime) flags |= SSH_FILEXFER_ATTR_ACMODTIME;
  if (!a.extended.empty()) flags |= SSH_FILEXFER_ATTR_EXTENDED;
  put_u32(flags);
  if (a.size) put_u64(*a.size);
  if (a.uid && a.gid) put_u32(*a.uid).put_u32(*a.gid);
  if (a.permissions) put_u32(*a.permissions);
  if (a.atime && a.mtime) put_u32(*a.atime).put_u32(*a.mtime);
  if (!a.extended.empty()) {
    put_u32(static_cast<std::uint32_t>(a.extended.size()));
    for (const auto& [type, data] : a.extended) put_string(type).put_string(data);
  }
  return *this;
}

Bytes PacketWriter::packet() const {
  Bytes out;
  out.reserve(body_.size() + 4);
  // The length does not count its own four bytes: a body of 5 bytes is sent as 00 00 00 05 and
  // then the body.
  std::uint32_t n = static_cast<std::uint32_t>(body_.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  append(out, body_);
  return out;
}

Request decode_request(BytesView packet) {
  PacketReader r(packet);
  Request q;
  // Type and id come first in every request; for INIT the second field is the version. Bytes left
  // after a request's last field are ignored.
  q.type = r.get_u8();
  q.id = r.get_u32();
  switch (q.type) {
    case SSH_FXP_INIT:
      break;  // extension pairs of the client are not used
    case SSH_FXP_OPEN:
      q.path = r.get_string();
      q.flags = r.get_u32();
      q.attrs = r.get_attrs();
      break;
    case SSH_FXP_CLOSE:
    case SSH_FXP_FSTAT:
    case SSH_FXP_READDIR:
      q.handle = r.get_string();
      break;
    case SSH_FXP_READ:
      q.handle = r.get_string();
      q.offset = r.get_u64();
      q.length = r.get_u32();
      break;
    case SSH_FXP_WRITE:
      q.handle = r.get_string();
      q.offset = r.get_u64();
      // The data of a WRITE has its own length field, unlike that of EXTENDED below, which runs to
      // the end of the packet.
      q.data = r.get_string();
      break;
    case SSH_FXP_LSTAT:
    case SSH_FXP_STAT:
    case SSH_FXP_OPENDIR:
    case SSH_FXP_REMOVE:
    case SSH_FXP_RMDIR:
    case SSH_FXP_REALPATH:
    case SSH_FXP_READLINK:
      q.path = r.get_string();
      break;
    case SSH_FXP_SETSTAT:
    case SSH_FXP_MKDIR:
      q.path = r.get_string();
      q.attrs = r.get_attrs();
      break;
    case SSH_FXP_FSETSTAT:
      q.handle = r.get_string();
      q.attrs = r.get_attrs();
      break;
    case SSH_FXP_RENAME:
    case SSH_FXP_SYMLINK:
      q.path = r.get_string();
      q.path2 = r.get_string();
      break;
    case SSH_FXP_EXTENDED: {
      q.extension = to_text(r.get_string());
      BytesView rest = r.rest();
      q.data.assign(rest.begin(), rest.end());
      break;
    }
    default:
      throw PacketError("unknown packet type " + std::to_string(q.type));
  }
  return q;
}

std::optional<std::uint32_t> request_id(BytesView packet) {
  // One type byte and four id bytes are the least that can be answered. With this test the reads
  // below cannot throw, so the function can be used after decode_request has failed.
  if (packet.size() < 5) return std::nullopt;
  PacketReader r(packet);
  r.get_u8();
  return r.get_u32();
}

Bytes encode_version(const std::vector<std::pair<std::string, std::string>>& extensions) {
  PacketWriter w(SSH_FXP_VERSION);
  // The version stands where other replies carry an id. The extension pairs have no count; the end
  // of the packet ends them.
  w.put_u32(SFTP_VERSION);
  for (const auto& [name, data] : extensions) w.put_string(name).put_string(data);
  return w.packet();
}

Bytes encode_status(std::uint32_t id, std::uint32_t code, std::string_view message) {
  return PacketWriter(SSH_FXP_STATUS)
      .put_u32(id)
      .put_u32(code)
      .put_string(message)
      .put_string("en")
      .packet();
}

Bytes encode_handle(std::uint32_t id, BytesView handle) {
  return PacketWriter(SSH_FXP_HANDLE).put_u32(id).put_string(handle).packet();
}

Bytes encode_data(std::uint32_t id, BytesView data) {
  // The header first and the data after it, copied once: a read's answer
  // is most of what the server sends.
  PacketWriter header(SSH_FXP_DATA);
  // Writes the data's length as put_string would, but without copying the data into the header's
  // buffer.
  header.put_u32(id).put_u32(static_cast<std::uint32_t>(data.size()));
  Bytes out;
  out.reserve(4 + header.body().size() + data.size());
  // The header body is 9 bytes: type, id and data length. For 100 bytes of data the prefix is 109
  // and the whole packet 113 bytes.
  auto n = static_cast<std::uint32_t>(header.body().size() + data.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  append(out, header.body());
  append(out, data);
  return out;
}

Bytes encode_name(std::uint32_t id, const std::vector<NameEntry>& entries) {
  PacketWriter w(SSH_FXP_NAME);
  w.put_u32(id).put_u32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) w.put_string(e.filename).put_string(e.longname).put_attrs(e.attrs);
  return w.packet();
}

Bytes encode_attrs(std::uint32_t id, const Attrs& attrs) {
  return PacketWriter(SSH_FXP_ATTRS).put_u32(id).put_attrs(attrs).packet();
}

Bytes encode_extended_reply(std::uint32_t id, BytesView data) {
  PacketWriter w(SSH_FXP_EXTENDED_REPLY);
  w.put_u32(id);
  // The prefix written here covers only the type and the id, 5 bytes, and is overwritten below.
  // With 8 bytes of data it becomes 9 - 4 + 8 = 13.
  Bytes out = w.packet();
  // The reply's data is not a string: it runs to the end of the packet.
  std::uint32_t n = static_cast<std::uint32_t>(out.size() - 4 + data.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  append(out, data);
  return out;
}

std::optional<Bytes> PacketFramer::next() {
  std::size_t available = buffer_.size() - start_;
  if (available < 4) return std::nullopt;
  PacketReader r(BytesView(buffer_).subspan(start_, 4));
  std::uint32_t length = r.get_u32();
  // Tested before waiting for the body, so an oversized length is refused without buffering that
  // much. A zero length would leave no type byte. The throw leaves start_ in place, so another
  // call fails on the same length again.
  if (length == 0 || length > MAX_PACKET_LENGTH) {
    throw PacketError("packet length " + std::to_string(length) + " out of range");
  }
  // Nothing has been consumed yet: the next call reads the same length field again, with more
  // bytes behind it.
  if (available - 4 < length) return std::nullopt;
  auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 4);
  // The body must be copied before the buffer is cleared or shifted below, which invalidates the
  // iterator.
  Bytes packet(begin, begin + length);
  start_ += 4 + length;
  // Drop consumed bytes once they are the larger part, so the buffer stays
  // bounded without moving it on every packet.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > buffer_.size() / 2) {
    // With 100 bytes buffered, start_ at 40 leaves them alone, while 60 drops those 60 and moves
    // the other 40. A move thus copies fewer bytes than it drops. start_ must return to 0 along
    // with it.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return packet;
}

}  // namespace merva::sftp
