// SFTP packets as a client's channel delivers them: the framer cuts the
// input into packets (a hostile length ends the stream), each packet is
// decoded as a request, and decoded attributes encode and decode back to
// themselves. Nothing decoded may be larger than the packet it came in.
#include "fuzz/fuzz_support.hpp"
#include "node/sftp/codec.hpp"

using namespace merva;
using namespace merva::sftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PacketFramer framer;
  framer.feed(fuzz::input(data, size));
  try {
    while (std::optional<Bytes> packet = framer.next()) {
      FUZZ_CHECK(!packet->empty() && packet->size() <= MAX_PACKET_LENGTH);
      try {
        Request q = decode_request(*packet);
        FUZZ_CHECK(q.path.size() + q.path2.size() + q.handle.size() + q.data.size() <=
                   packet->size());
        PacketWriter w(0);
        w.put_attrs(q.attrs);
        Bytes encoded = w.packet();
        PacketReader r(BytesView(encoded).subspan(5));
        Attrs back = r.get_attrs();
        Attrs expected = q.attrs;
        // Without both halves a pair is not sent.
        if (!expected.uid || !expected.gid) expected.uid = expected.gid = std::nullopt;
        if (!expected.atime || !expected.mtime) expected.atime = expected.mtime = std::nullopt;
        FUZZ_CHECK(back == expected);
        FUZZ_CHECK(r.remaining() == 0);
      } catch (const PacketError&) {
      }
    }
  } catch (const PacketError&) {
    // A length field out of range ends the stream.
  }
  return 0;
}
