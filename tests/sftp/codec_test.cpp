// The SFTP packet codec: requests as clients send them decode to their
// fields, replies encode as the protocol lays them out, and hostile lengths
// are refused before anything is allocated for them.
#include "node/sftp/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace merva::sftp {
namespace {

// A packet body as a client builds it (type first, no length field).
struct Body {
  explicit Body(std::uint8_t type) { bytes.push_back(type); }
  // Most significant byte first, as the protocol wants: 7 becomes 00 00 00 07. Each method returns
  // the body itself so that calls can be chained.
  Body& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  // The high half goes first. 10737418240 is 0x280000000, so it is written as the words 2 and
  // 0x80000000.
  Body& u64(std::uint64_t v) {
    return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v));
  }
  // A string is its length and then its bytes with no terminator: "/a/b" becomes 00 00 00 04 and
  // four characters.
  Body& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    append(bytes, s);
    return *this;
  }
  Bytes bytes;
};

// Puts the length field in front. It counts the body but not itself, so the 5 bytes of an INIT
// body are preceded by 00 00 00 05.
Bytes framed(const Bytes& body) {
  Bytes out;
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(body.size() >> s));
  append(out, body);
  return out;
}

TEST(SftpCodec, RequestsDecodeToTheirFields) {
  // The second flags word says which attributes follow, in the protocol's fixed order:
  // permissions, then atime and mtime under one bit. The size bit is not set, so no size may be
  // read, or 0644 would be taken for part of it.
  Request open =
      decode_request(Body(SSH_FXP_OPEN)
                         .u32(7)
                         .str("/a/b")
                         .u32(SSH_FXF_WRITE | SSH_FXF_CREAT)
                         .u32(SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME)
                         .u32(0644)
                         .u32(11)
                         .u32(22)
                         .bytes);
  EXPECT_EQ(open.type, SSH_FXP_OPEN);
  EXPECT_EQ(open.id, 7u);
  EXPECT_EQ(to_text(open.path), "/a/b");
  EXPECT_EQ(open.flags, SSH_FXF_WRITE | SSH_FXF_CREAT);
  EXPECT_EQ(open.attrs.permissions, 0644u);
  EXPECT_EQ(open.attrs.atime, 11u);
  EXPECT_EQ(open.attrs.mtime, 22u);
  EXPECT_FALSE(open.attrs.size);

  // The offset lies above 2^32, so losing either half of the 64-bit field would show.
  Request write =
      decode_request(Body(SSH_FXP_WRITE).u32(8).str("h1").u64(10737418240ull).str("data").bytes);
  EXPECT_EQ(to_text(write.handle), "h1");
  EXPECT_EQ(write.offset, 10737418240ull);
  EXPECT_EQ(to_text(write.data), "data");

  Request rename = decode_request(Body(SSH_FXP_RENAME).u32(9).str("/x").str("/y").bytes);
  EXPECT_EQ(to_text(rename.path2), "/y");

  Request ext =
      decode_request(Body(SSH_FXP_EXTENDED).u32(10).str("statvfs@openssh.com").str("/").bytes);
  EXPECT_EQ(ext.extension, "statvfs@openssh.com");
  // Four bytes of length and the one character "/" make 5: the string is not decoded, because its
  // layout depends on the extension.
  EXPECT_EQ(ext.data.size(), 5u);  // the rest of the packet, as it came

  // After the 8-byte size come a count of 1 and that many pairs of strings.
  Request setstat = decode_request(Body(SSH_FXP_SETSTAT)
                                       .u32(11)
                                       .str("/f")
                                       .u32(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_EXTENDED)
                                       .u64(5)
                                       .u32(1)
                                       .str("k")
                                       .str("v")
                                       .bytes);
  EXPECT_EQ(setstat.attrs.size, 5u);
  ASSERT_EQ(setstat.attrs.extended.size(), 1u);
  EXPECT_EQ(setstat.attrs.extended[0], std::make_pair(std::string("k"), std::string("v")));
}

TEST(SftpCodec, MalformedRequestsAreRefused) {
  struct Case {
    const char* what;
    Bytes body;
  };
  // Most of these bodies stop at a different field, so a reader that fails to check one length
  // would run past the end there. The count of 0x10000000 pairs has nothing behind it and must be
  // refused before room is made for the pairs.
  std::vector<Case> cases = {
      {"no id", Body(SSH_FXP_OPEN).bytes},
      {"string longer than the packet", Body(SSH_FXP_OPEN).u32(1).u32(0xffffffffu).bytes},
      {"missing flags", Body(SSH_FXP_OPEN).u32(1).str("/a").bytes},
      {"missing offset", Body(SSH_FXP_READ).u32(1).str("h").u32(0).bytes},
      {"extended count beyond the packet", Body(SSH_FXP_SETSTAT)
                                               .u32(1)
                                               .str("/a")
                                               .u32(SSH_FILEXFER_ATTR_EXTENDED)
                                               .u32(0x10000000u)
                                               .bytes},
      {"truncated extended pair", Body(SSH_FXP_SETSTAT)
                                      .u32(1)
                                      .str("/a")
                                      .u32(SSH_FILEXFER_ATTR_EXTENDED)
                                      .u32(1)
                                      .str("k")
                                      .bytes},
      {"unknown type", Body(99).u32(1).bytes},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(decode_request(c.body), PacketError) << c.what;
  }
  // The id can be read even when the type is unknown, which is what lets such a request be
  // answered. With only a type byte there is no id to return.
  EXPECT_EQ(request_id(Body(99).u32(42).bytes), 42u);
  EXPECT_FALSE(request_id(Body(99).bytes));
}

TEST(SftpCodec, RepliesAreLaidOutAsTheProtocolSays) {
  Bytes status = encode_status(5, SSH_FX_NO_SUCH_FILE, "gone");
  // The expected bytes come from Body, written apart from the codec, so a layout mistake in the
  // encoder is not repeated here. A status ends with a language tag, "en", after its message.
  Bytes expected =
      framed(Body(SSH_FXP_STATUS).u32(5).u32(SSH_FX_NO_SUCH_FILE).str("gone").str("en").bytes);
  EXPECT_EQ(status, expected);

  Attrs attrs;
  attrs.size = 12;
  attrs.permissions = 0100666;
  // Both times share one flag bit, so 99 is expected twice after a single ACMODTIME.
  attrs.atime = attrs.mtime = 99;
  attrs.ctime = 5;  // no field in version 3
  EXPECT_EQ(encode_attrs(1, attrs),
            framed(Body(SSH_FXP_ATTRS)
                       .u32(1)
                       .u32(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS |
                            SSH_FILEXFER_ATTR_ACMODTIME)
                       .u64(12)
                       .u32(0100666)
                       .u32(99)
                       .u32(99)
                       .bytes));

  // The version number 3 stands where other replies have the request id.
  EXPECT_EQ(encode_version({{"posix-rename@openssh.com", "1"}}),
            framed(Body(SSH_FXP_VERSION).u32(3).str("posix-rename@openssh.com").str("1").bytes));
  Bytes reply = Body(SSH_FXP_EXTENDED_REPLY).u32(3).bytes;
  append(reply, "abc");  // the data runs to the end of the packet
  EXPECT_EQ(encode_extended_reply(3, to_bytes("abc")), framed(reply));
}

TEST(SftpCodec, EncodedAttributesDecodeBack) {
  Attrs attrs;
  // 2^40 needs the upper half of the 64-bit size.
  attrs.size = 1ull << 40;
  attrs.uid = 1;
  attrs.gid = 2;
  attrs.permissions = 040755;
  attrs.atime = 3;
  attrs.mtime = 4;
  // An empty value must survive, and so must the "ext_" in a name: the codec leaves names alone.
  attrs.extended = {{"ext_a", "x"}, {"b", ""}};
  Bytes packet = encode_attrs(9, attrs);
  // Skips the length field, the type and the id, 4 + 1 + 4 = 9 bytes, to start at the attribute
  // flags.
  PacketReader r(BytesView(packet).subspan(4 + 1 + 4));
  EXPECT_EQ(r.get_attrs(), attrs);
  // Nothing left over means that the reader consumed exactly what the writer produced.
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(SftpCodec, FramerCutsPacketsAcrossFeedsAndRefusesHostileLengths) {
  Bytes stream = framed(Body(SSH_FXP_INIT).u32(3).bytes);
  append(stream, framed(Body(SSH_FXP_REALPATH).u32(1).str(".").bytes));
  PacketFramer framer;
  std::vector<Bytes> got;
  // One byte per feed is the hardest split: even the length field arrives in four pieces.
  for (std::uint8_t byte : stream) {
    // The view points at a loop variable that changes on the next turn, so the framer has to keep
    // its own copy of the byte.
    framer.feed(BytesView(&byte, 1));
    while (auto p = framer.next()) got.push_back(*p);
  }
  ASSERT_EQ(got.size(), 2u);
  // next() gives the packet without its length field, the form decode_request takes.
  EXPECT_EQ(decode_request(got[1]).type, SSH_FXP_REALPATH);

  // Zero leaves no room even for the type byte; the second value is the first one above the limit;
  // the third is the largest the field can hold.
  for (std::uint32_t length : {0u, MAX_PACKET_LENGTH + 1, 0xffffffffu}) {
    PacketFramer hostile;
    // Body is used here only to write a number, so the type byte it starts with is cleared away.
    Body header(0);
    header.bytes.clear();
    header.u32(length);
    hostile.feed(header.bytes);
    EXPECT_THROW(hostile.next(), PacketError) << length;
  }
  PacketFramer partial;
  Body big(0);
  big.bytes.clear();
  // Exactly the limit is still allowed, so this must wait and not throw.
  big.u32(MAX_PACKET_LENGTH);
  partial.feed(big.bytes);
  EXPECT_FALSE(partial.next());  // waits for the body; nothing was allocated for it
}

}  // namespace
}  // namespace merva::sftp
