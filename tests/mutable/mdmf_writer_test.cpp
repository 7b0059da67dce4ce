/*
 * Runs an MDMF share writer against one in-process storage server and checks the bytes that
 * arrive. A test describes a share, fills the writer with its pieces and calls finish_publishing;
 * the adapter turns that call into a test-and-write on the server, and a read then fetches the
 * stored share. Pieces have an order: private key, share hash chain, root hash, signature,
 * verification key, then the finish. The tests cover the byte layout, refusals of misplaced or
 * missized pieces, blocks spilled to a temporary file, and the checkstring that decides whether an
 * existing share may be replaced.
 */
#include "node/mutable/mdmf_writer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "node/util/assertutil.hpp"
#include "node/util/eventloop.hpp"
#include "tests/mutable/local_slots.hpp"
#include "tests/mutable/share_fixture.hpp"
#include "tests/support/byte_sources.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

// Reads width bytes from at as a big-endian number: bytes 01 02 with width 2 give 258. A share
// that is too short makes at() throw, so a truncated layout fails the test.
std::uint64_t be(const Bytes& b, std::size_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | b.at(at + i);
  return v;
}

class MdmfWriterTest : public ::testing::Test {
 protected:
  template <class T>
  T wait(Deferred<T> d) {
    // Runs the loop until the answer is there; value() then throws the error if the call failed,
    // so a test can catch it by type.
    loop.run_until(d);
    return d.value();
  }
  // Asks for more bytes than these shares have and gets back just what is stored. Throws if the
  // share is absent. The read goes through the adapter, so it is also added to slots->reads.
  Bytes stored(std::uint32_t shnum = 0) {
    return wait(slots->slot_readv(test_storage_index(), {shnum}, {{0, 100000}})).at(shnum).at(0);
  }
  // Binds to the server that slots points to at this moment; a test that replaces slots must make
  // its writer afterwards.
  MDMFSlotWriteProxy writer(const ShareSpec& s) {
    return MDMFSlotWriteProxy(s.shnum, slots, test_storage_index(), test_secrets(), s.seqnum, s.k,
                              s.N, s.segsize, s.datalen);
  }

  util::EventLoop loop{util::ClockKind::test};
  std::shared_ptr<LocalSlots> slots = std::make_shared<LocalSlots>();
  // k = 3, segment size 6, 14 bytes: blocks of 2, 2 and 1 bytes.
  ShareSpec spec{.sdmf = false, .segsize = 6, .datalen = 14};
};

TEST_F(MdmfWriterTest, ThreeSegmentLayout) {
  SharePieces pieces(spec);
  ASSERT_EQ(pieces.blocks.size(), 3u);
  EXPECT_EQ(pieces.blocks[2].size(), 1u);
  auto w = make_writer(spec, slots);
  fill(*w, pieces);
  ASSERT_TRUE(wait(w->finish_publishing()).written);

  // The fixed header is 59 bytes: checkstring 0 to 40 (version byte, 8-byte sequence number,
  // 32-byte root hash), k at 41, N at 42, segment size at 43 and data length at 51.
  const Bytes share = stored();
  EXPECT_EQ(Bytes(share.begin(), share.begin() + 41), w->get_checkstring());
  EXPECT_EQ(share[0], 1);
  EXPECT_EQ(share[41], 3);
  EXPECT_EQ(share[42], 10);
  EXPECT_EQ(be(share, 43, 8), 6u);
  EXPECT_EQ(be(share, 51, 8), 14u);
  // The offsets table: key, chain, signature, key, key end, data, tree, EOF.
  const std::uint64_t chain = 123 + 1216;
  // Three chain entries of 34 bytes each, so the signature starts 102 bytes after the chain.
  const std::uint64_t signature = chain + 3 * 34;
  const std::uint64_t key = signature + pieces.signature.size();
  const std::uint64_t key_end = key + pieces.verification_key.size();
  // Each segment is stored as a 16-byte salt and its block: 18 + 18 + 17 = 53 bytes, which puts
  // the tree at 2167 + 53 = 2220. Three leaves are padded to four, giving 4 + 2 + 1 = 7 hashes of
  // 32 bytes.
  const std::uint64_t expected[] = {123, chain, signature, key, key_end, 2167, 2220, 2220 + 7 * 32};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(be(share, 59 + 8 * i, 8), expected[i]) << i;
  EXPECT_EQ(share.size(), 2220u + 7 * 32);
  // Segments at 2167, 2185 and 2203: salt, then block.
  const std::uint64_t starts[] = {2167, 2185, 2203};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(share.begin() + starts[i], share.begin() + starts[i] + 16), pieces.salts[i]);
    EXPECT_EQ(Bytes(share.begin() + starts[i] + 16,
                    share.begin() + starts[i] + 16 + pieces.blocks[i].size()),
              pieces.blocks[i]);
  }
  EXPECT_EQ(Bytes(share.begin() + 123, share.begin() + chain), pieces.encprivkey);
  const auto pubkey = crypto::rsa::create_verifying_key_from_string(pieces.verification_key);
  // The signature covers the 59 bytes before the offsets table, not the table itself.
  crypto::rsa::verify_signature(pubkey, pieces.signature, BytesView(share).first(59));

  std::vector<std::string> names;
  const VersionInfo verinfo = w->get_verinfo();
  for (const auto& [name, value] : verinfo.offsets.entries()) names.push_back(name);
  // The order is that of entries(), not of the table: share_data comes second here but is the
  // sixth offset in the share.
  EXPECT_EQ(names, (std::vector<std::string>{"enc_privkey", "share_data", "block_hash_tree",
                                             "share_hash_chain", "EOF", "signature",
                                             "verification_key", "verification_key_end"}));
}

TEST_F(MdmfWriterTest, EmptyFileHasNoSegments) {
  ShareSpec empty{.sdmf = false, .segsize = 6, .datalen = 0};
  auto w = writer(empty);
  // With no data even segment 0 is out of range, so an empty block is refused too.
  EXPECT_THROW((void)w.put_block(Bytes{}, 0, Bytes(16)), LayoutInvalid);
  SharePieces pieces(empty);
  fill(w, pieces);
  ASSERT_TRUE(wait(w.finish_publishing()).written);
  const Bytes share = stored();
  EXPECT_EQ(be(share, 59 + 8 * 6, 8), 2167u);  // the tree right at the share data
}

TEST_F(MdmfWriterTest, CallOrderFaults) {
  SharePieces p(spec);
  const auto sign = [&](MDMFSlotWriteProxy& w) { (void)w.put_signature(Bytes(256, 's')); };
  const auto key = [&](MDMFSlotWriteProxy& w) { (void)w.put_encprivkey(p.encprivkey); };
  const auto chain = [&](MDMFSlotWriteProxy& w) { (void)w.put_sharehashes(p.sharehashes); };
  const auto root = [&](MDMFSlotWriteProxy& w) { w.put_root_hash(p.root_hash); };
  const auto vkey = [&](MDMFSlotWriteProxy& w) {
    (void)w.put_verification_key(p.verification_key);
  };
  using Step = std::function<void(MDMFSlotWriteProxy&)>;
  // Each case runs the steps in before on a new writer, then expects faulty to throw LayoutInvalid
  // with exactly this message. In the block cases, segment 2 is the short last one and wants 1
  // byte, not 2, and segment 3 is one past the end.
  const struct {
    std::vector<Step> before;
    Step faulty;
    std::string message;
  } cases[] = {
      {{}, chain, "You must put the block hash tree before putting the share hash chain"},
      {{key, chain},
       key,
       "You can't put the encrypted private key after putting the share hash chain"},
      {{key, chain, root, sign},
       chain,
       "You must write the share hash chain before you write the signature"},
      {{root}, sign, "You must put the share hash chain before putting the signature"},
      {{key, chain}, sign, "You must complete the signed prefix before computing a signature"},
      {{key, chain, root, sign, vkey},
       sign,
       "You can't put the signature after the verification key"},
      {{key, chain}, vkey, "You must put the signature before you can put the verification key"},
      {{},
       [](MDMFSlotWriteProxy& w) { (void)w.get_signable(); },
       "You need to set the root hash before getting something to sign"},
      {{key, chain, root, sign},
       [](MDMFSlotWriteProxy& w) { (void)w.finish_publishing(); },
       "You must put the verification key before you can publish the offsets"},
      {{},
       [](MDMFSlotWriteProxy& w) { w.put_root_hash(Bytes(31)); },
       "hashes and salts must be exactly 32 bytes"},
      {{},
       [](MDMFSlotWriteProxy& w) { (void)w.put_block(Bytes(2), 0, Bytes(15)); },
       "I was given a salt of size 15, but I wanted a salt of size 16"},
      {{},
       [](MDMFSlotWriteProxy& w) { (void)w.put_block(Bytes(2), 2, Bytes(16)); },
       "I was given the wrong size block to write"},
      {{},
       [](MDMFSlotWriteProxy& w) { (void)w.put_block(Bytes(2), 3, Bytes(16)); },
       "I won't overwrite the block hash tree"},
  };
  for (const auto& c : cases) {
    auto w = writer(spec);
    // Outside the try, so a fault in a preparing step fails the test instead of passing for the
    // expected one.
    for (const auto& step : c.before) step(w);
    try {
      c.faulty(w);
      ADD_FAILURE() << "no fault: " << c.message;
    } catch (const LayoutInvalid& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The adapter records reads but not writes, so this shows only that no case sent a read.
  EXPECT_TRUE(slots->reads.empty());
}

TEST_F(MdmfWriterTest, Checkstrings) {
  auto w = writer(spec);
  Bytes zero_root = pack_mdmf_checkstring(3, Bytes(32, 0));
  EXPECT_EQ(w.get_checkstring(), zero_root);
  // This sets what the server's share is expected to hold. get_checkstring packs the writer's own
  // sequence number and root hash, so 'q' shows up below and 'r' does not.
  w.set_checkstring(3, Bytes(32, 'r'), Bytes(16, 'x'));
  w.put_root_hash(Bytes(32, 'q'));
  EXPECT_EQ(w.get_checkstring(), pack_mdmf_checkstring(3, Bytes(32, 'q')));
  EXPECT_EQ(unpack_mdmf_checkstring(w.get_checkstring()).root_hash, Bytes(32, 'q'));
}

// Blocks past the spill bound wait in the temporary file: the share is the
// same whichever blocks spilled, also when the writer sends it again.
TEST_F(MdmfWriterTest, SpilledBlocksWriteTheSameShare) {
  SharePieces pieces(spec);
  std::optional<Bytes> expected;  // the share with every block held
  // The salted blocks take 18, 18 and 17 bytes. The default bound holds them all, 0 holds none,
  // and 18 is the size of one full salted block, so it falls among them.
  for (std::uint64_t bound :
       {MDMFSlotWriteProxy::SPILL_BLOCKS_PAST, std::uint64_t{0}, std::uint64_t{SALT_SIZE + 2}}) {
    SCOPED_TRACE(bound);
    // A new server for each bound, so that stored() cannot return a share left by an earlier
    // writer.
    slots = std::make_shared<LocalSlots>();
    auto w = writer(spec);
    w.spill_blocks_past(bound);
    fill(w, pieces, false);
    for (int send = 0; send < 2; ++send) {
      ASSERT_TRUE(wait(w.finish_publishing()).written);
      if (!expected) expected = stored();
      EXPECT_EQ(stored(), *expected);
    }
  }
}

// A spool that cannot be read fails the call with its error, which names
// the share, and the server is given nothing of it.
TEST_F(MdmfWriterTest, ASpoolThatCannotBeReadFailsTheCallAndWritesNothing) {
  SharePieces pieces(spec);
  auto w = writer(spec);
  // Without this the small blocks would stay in memory and the failing spool would never be read.
  w.spill_blocks_past(0);
  w.filter_spool([](std::shared_ptr<const util::IByteSource> spool) {
    return std::make_shared<const tests::FaultySource>(std::move(spool), 2);
  });
  fill(w, pieces, false);
  // Called outside the try: the read error has to arrive through the Deferred, unlike the call
  // order faults, which are thrown at once. The adapter reads all the write data before it calls
  // the server, so a failing read leaves the server untouched.
  Deferred<TestAndWriteResult> answer = w.finish_publishing();
  loop.run_until(answer);
  try {
    answer.value();
    ADD_FAILURE() << "the call succeeded";
  } catch (const util::SourceReadError& e) {
    EXPECT_STREQ(e.what(),
                 "share 0: its spooled blocks cannot be read: injected failure of read 2");
  }
  EXPECT_FALSE(wait(slots->slot_readv(test_storage_index(), {0}, {{0, 10}})).contains(0));
}

TEST_F(MdmfWriterTest, EmptyCheckstringMeansANewShare) {
  SharePieces pieces(spec);
  auto first = writer(spec);
  fill(first, pieces);
  ASSERT_TRUE(wait(first.finish_publishing()).written);
  const Bytes before = stored();

  ShareSpec newer = spec;
  newer.seqnum = 4;
  SharePieces other(newer);
  auto second = writer(newer);
  second.set_checkstring(Bytes(41, 'x'));
  second.set_checkstring(Bytes{});  // clears the test: the share must not exist
  fill(second, other);
  auto answer = wait(second.finish_publishing());
  EXPECT_FALSE(answer.written);
  // A refused write still answers with the checkstring found on the server, which is what a writer
  // needs to see whose share is in the way.
  EXPECT_EQ(answer.read_data.at(0).at(0), Bytes(before.begin(), before.begin() + 41));
  EXPECT_EQ(stored(), before);

  // Naming the checkstring that is really there makes the test pass. The writer kept its pieces
  // after the refusal, so it can send again without being refilled.
  second.set_checkstring(Bytes(before.begin(), before.begin() + 41));
  EXPECT_TRUE(wait(second.finish_publishing()).written);
  EXPECT_EQ(unpack_mdmf_checkstring(stored()).seqnum, 4u);
  // The writer now tests for its own checkstring, so it can write again.
  EXPECT_TRUE(wait(second.finish_publishing()).written);
}

}  // namespace
}  // namespace merva::mutable_
