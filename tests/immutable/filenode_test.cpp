// The file nodes: positioned decryption, equality of immutable and literal
// nodes, literal reads, and that one ciphertext node keeps one download
// status and node across reads.
#include "node/immutable/filenode.hpp"

#include <gtest/gtest.h>

#include "node/crypto/aes.hpp"
#include "node/immutable/literal.hpp"
#include "node/util/eventloop.hpp"

namespace merva::immutable {
namespace {

// A sink for the tests below: write() appends, so data that arrives in several pieces is compared
// as one run. It drops the producer it is handed, so it never pauses it or asks it for more.
class RecordingConsumer : public IConsumer {
 public:
  void registerProducer(std::shared_ptr<IProducer>, bool) override { registered = true; }
  void unregisterProducer() override { registered = false; }
  void write(BytesView data) override { append(bytes, data); }
  Bytes bytes;
  bool registered = false;
};

TEST(DecryptingConsumer, StartsAtAnyOffset) {
  util::EventLoop loop(util::ClockKind::test);
  Bytes key(16, 7);
  Bytes plaintext(200);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i);
  auto enc = crypto::aes::create_encryptor(key);
  Bytes ciphertext = crypto::aes::encrypt_data(enc, plaintext);
  // AES works on 16-byte blocks, so the offsets cover block edges and interiors: 15 and 16 lie on
  // either side of the first edge, 21 is 5 bytes into the second block, and 100 is 4 bytes into
  // the seventh (6 * 16 = 96). The furthest read ends at 180, within the 200 bytes.
  for (std::uint64_t offset : {0, 1, 15, 16, 21, 100}) {
    auto sink = std::make_shared<RecordingConsumer>();
    DecryptingConsumer dc(sink, key, offset);
    // Two writes prove that the cipher state carries over. The first ends after 50 bytes, which is
    // no multiple of 16, so from offset 0 the second must pick up in the middle of a block.
    dc.write(BytesView(ciphertext).subspan(offset, 50));
    dc.write(BytesView(ciphertext).subspan(offset + 50, 30));
    EXPECT_EQ(sink->bytes, Bytes(plaintext.begin() + offset, plaintext.begin() + offset + 80))
        << offset;
  }
}

TEST(DecryptingConsumer, RecordsDecryptTime) {
  auto ds = std::make_shared<downloader::DownloadStatus>(Bytes(16), 100);
  util::EventLoop loop(util::ClockKind::test);
  auto ev = std::make_shared<downloader::ReadEvent>(ds->add_read_event(0, 100, 0));
  auto sink = std::make_shared<RecordingConsumer>();
  DecryptingConsumer dc(sink, Bytes(16, 1), 0);
  // Both the event and the status must be set before the write, since the write is what gets timed
  // and recorded in them.
  dc.set_download_status_read_event(ev);
  dc.set_download_status(ds);
  dc.write(Bytes(100, 0));
  ASSERT_EQ(ds->misc_events().size(), 1u);
  EXPECT_EQ(ds->misc_events()[0].what, "AES");
  // So short a decryption may take no measurable time, so zero is accepted.
  EXPECT_GE(ev->record().decrypt_time, 0.0);
}

class FileNodeTest : public ::testing::Test {
 protected:
  // Varies the first argument alone. Two calls with the same fill give separate but equal caps, so
  // the equality test compares values and not pointers.
  std::shared_ptr<const CHKFileURI> chk(std::uint8_t fill) {
    return std::make_shared<CHKFileURI>(Bytes(16, fill), Bytes(32, 2), 3, 10, 1000);
  }
  util::EventLoop loop_{util::ClockKind::test};
};

TEST_F(FileNodeTest, Equality) {
  ImmutableFileNode a(chk(1), nullptr);
  ImmutableFileNode b(chk(1), nullptr);
  ImmutableFileNode c(chk(2), nullptr);
  LiteralFileNode lit(std::make_shared<LiteralFileURI>(Bytes(10, 1)));
  LiteralFileNode lit2(std::make_shared<LiteralFileURI>(Bytes(10, 1)));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  // Equal nodes must hash alike, or a hash container could hold the same file twice.
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_TRUE(a != c);
  // The casts compare through the common interface, where the two kinds of node must differ
  // whichever stands on the left.
  EXPECT_FALSE(a == static_cast<const Interface&>(lit));
  EXPECT_FALSE(lit == static_cast<const Interface&>(a));
  EXPECT_TRUE(lit == static_cast<const Interface&>(lit2));
}

TEST_F(FileNodeTest, ImmutableNodeAnswers) {
  auto cap = chk(1);
  ImmutableFileNode n(cap, nullptr);
  EXPECT_EQ(n.get_uri(), cap->to_string());
  EXPECT_EQ(n.get_readonly_uri(), cap->to_string());
  EXPECT_FALSE(n.get_write_uri());
  EXPECT_EQ(n.get_size(), 1000u);
  EXPECT_EQ(n.get_storage_index(), cap->storage_index());
  EXPECT_TRUE(n.is_readonly());
  EXPECT_FALSE(n.is_mutable());
  EXPECT_TRUE(n.is_allowed_in_immutable_directory());
  EXPECT_EQ(n.get_verify_cap()->to_string(), cap->verify_cap()->to_string());
  EXPECT_EQ(n.ciphertext_node().download_status(), nullptr);  // nothing until a read
}

TEST_F(FileNodeTest, ReadPastTheEndWritesNothing) {
  ImmutableFileNode n(chk(1), nullptr);
  auto sink = std::make_shared<RecordingConsumer>();
  // The file has 1000 bytes, so offset 1000 is the first position past its end. The range is cut
  // to nothing and the read succeeds at once with the consumer as its value, without the loop
  // being run.
  auto d = n.read(sink, 1000, 10);
  ASSERT_TRUE(d.succeeded());
  EXPECT_EQ(d.value(), sink);
  EXPECT_TRUE(sink->bytes.empty());
  auto status = n.ciphertext_node().download_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(n.read(sink, 0, 0).succeeded());
  EXPECT_EQ(n.ciphertext_node().download_status(), status);  // one status for the node
  // Reads that deliver nothing are recorded too: the one past the end and the one of length zero.
  EXPECT_EQ(status->read_events().size(), 2u);
}

TEST_F(FileNodeTest, LiteralReads) {
  Bytes data = to_bytes("0123456789");
  auto n = std::make_shared<LiteralFileNode>(std::make_shared<LiteralFileURI>(data));
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> size;
    std::string expected;
  };
  // A size that runs over is cut at the end (100 bytes from 3 give 7), and no size means up to the
  // end. An offset at the end (10) or beyond it (20) gives empty data and no error.
  for (const auto& c : std::vector<Case>{{3, 100, "3456789"},
                                         {0, std::nullopt, "0123456789"},
                                         {2, 3, "234"},
                                         {10, 5, ""},
                                         {20, std::nullopt, ""}}) {
    auto d = util::download_to_data(*n, c.offset, c.size);
    ASSERT_TRUE(d.succeeded());
    EXPECT_EQ(to_text(d.value()), c.expected) << c.offset;
  }
  // A literal cap carries the data itself, so there is nothing on any server to index, verify or
  // check. The check still succeeds, with a null result.
  EXPECT_FALSE(n->get_storage_index());
  EXPECT_FALSE(n->get_verify_cap());
  auto check = n->check(nullptr);
  ASSERT_TRUE(check.succeeded());
  EXPECT_EQ(check.value(), nullptr);
}

}  // namespace
}  // namespace merva::immutable
