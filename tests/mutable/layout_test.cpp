/*
 * Checks the SDMF share layout from both sides: a writer assembles a share and stores it in a
 * LocalSlots store, and the unpack functions take the stored bytes apart again. A ShareSpec gives
 * the parameters and SharePieces the parts made from them; make_writer and fill load these into a
 * writer, and finish_publishing sends the share. Filling has to come first, since
 * finish_publishing throws on a writer that lacks its pieces. The stored bytes are then compared
 * with the pieces, or cut and altered to provoke the parser's errors. A last test, which needs no
 * store, covers equality and order of VersionInfo.
 */
#include "node/mutable/layout.hpp"

#include <gtest/gtest.h>

#include "node/util/assertutil.hpp"
#include "node/util/eventloop.hpp"
#include "tests/mutable/local_slots.hpp"
#include "tests/mutable/share_fixture.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

// GoogleTest builds a new fixture for each test, so every test starts with an empty slot store and
// no share left by another.
class SdmfLayoutTest : public ::testing::Test {
 protected:
  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d);
    return d.value();
  }
  // The share of `s` as the server stored it.
  Bytes stored(const ShareSpec& s) {
    // The read asks for far more than a share holds; the store returns just the bytes that exist,
    // so the size of the result is the size of the share.
    return wait(slots->slot_readv(test_storage_index(), {s.shnum}, {{0, 100000}}))
        .at(s.shnum)
        .at(0);
  }

  util::EventLoop loop{util::ClockKind::test};
  std::shared_ptr<LocalSlots> slots = std::make_shared<LocalSlots>();
};

TEST_F(SdmfLayoutTest, TenByteFileOffsets) {
  // k = 3: segment size 12, block size 4; pieces of fixed sizes.
  const Offsets o = sdmf_offsets(294, 256, 68, 32, 4, 1216);
  // The sections follow a 107-byte header: a 75-byte signed prefix and a 32-byte offset table. The
  // 294-byte verification key starts at 107 and has no entry, so the signature is at 107 + 294 =
  // 401, the chain at 401 + 256 = 657, and so on to EOF at 761 + 1216 = 1977.
  EXPECT_EQ(o.entries(), (std::vector<Offsets::Entry>{{"signature", 401},
                                                      {"share_hash_chain", 657},
                                                      {"block_hash_tree", 725},
                                                      {"share_data", 757},
                                                      {"enc_privkey", 761},
                                                      {"EOF", 1977}}));
  // The first four offsets take 4 bytes each and the last two 8 bytes each, all big-endian: 4 * 4
  // + 2 * 8 = 32 bytes.
  const Bytes table = pack_offsets(294, 256, 68, 32, 4, 1216);
  EXPECT_EQ(to_hex(table),
            "00000191"
            "00000291"
            "000002d5"
            "000002f5"
            "00000000000002f9"
            "00000000000007b9");
}

TEST_F(SdmfLayoutTest, WrittenShareParsesBackWhole) {
  ShareSpec spec;
  SharePieces pieces(spec);
  auto w = make_writer(spec, slots);
  fill(*w, pieces);
  auto [written, read] = wait(w->finish_publishing());
  EXPECT_TRUE(written);
  EXPECT_EQ(read, (ReadData{}));  // the slot was empty

  const Bytes share = stored(spec);
  const SDMFShare s = unpack_share(share);
  EXPECT_EQ(s.seqnum, 3u);
  EXPECT_EQ(s.root_hash, pieces.root_hash);
  EXPECT_EQ(s.IV, pieces.salts[0]);
  EXPECT_EQ(s.k, 3u);
  EXPECT_EQ(s.N, 10u);
  // Ten bytes of data round up to a segment of 12, the next multiple of k = 3, which gives blocks
  // of 12 / 3 = 4 bytes.
  EXPECT_EQ(s.segsize, 12u);
  EXPECT_EQ(s.datalen, 10u);
  EXPECT_EQ(s.pubkey, pieces.verification_key);
  EXPECT_EQ(s.signature, pieces.signature);
  EXPECT_EQ(s.share_hash_chain, pieces.sharehashes);
  EXPECT_EQ(s.block_hash_tree, pieces.blockhashes);
  EXPECT_EQ(s.share_data, pieces.blocks[0]);
  EXPECT_EQ(s.enc_privkey, pieces.encprivkey);
  // The signature covers the 75-byte prefix.
  const auto pubkey = crypto::rsa::create_verifying_key_from_string(s.pubkey);
  // The signature is checked over the bytes as stored, not over the writer's own copy; the next
  // check ties the two together.
  crypto::rsa::verify_signature(pubkey, s.signature, BytesView(share).first(75));
  EXPECT_EQ(Bytes(share.begin(), share.begin() + 75), w->get_signable());

  const VersionInfo v = w->get_verinfo();
  EXPECT_EQ(v.salt, pieces.salts[0]);
  EXPECT_EQ(v.prefix, w->get_signable());
  // EOF is an offset from the start of the share, so in an intact share it equals the length.
  EXPECT_EQ(v.offsets.at("EOF"), share.size());
  std::vector<std::string> names;
  for (const auto& [name, value] : v.offsets.entries()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"signature", "share_hash_chain", "block_hash_tree",
                                             "share_data", "enc_privkey", "EOF"}));
}

// With no data the share-data section has zero length, so its offset coincides with that of the
// section after it, and parsing must yield an empty block rather than an error.
TEST_F(SdmfLayoutTest, EmptyFileHasNoBlock) {
  ShareSpec spec{.segsize = 0, .datalen = 0};
  SharePieces pieces(spec);
  auto w = make_writer(spec, slots);
  fill(*w, pieces);
  EXPECT_TRUE(wait(w->finish_publishing()).written);
  const SDMFHeader h = unpack_header(stored(spec));
  EXPECT_EQ(h.segsize, 0u);
  EXPECT_EQ(h.offsets.at("share_data"), h.offsets.at("enc_privkey"));
  EXPECT_EQ(unpack_share(stored(spec)).share_data, Bytes{});
}

TEST_F(SdmfLayoutTest, ChainPacksInIndexOrder) {
  const Bytes h1(32, 1), h5(32, 5);
  const Bytes packed = pack_share_hash_chain({{5, h5}, {1, h1}});
  // An entry is a 2-byte big-endian index and a 32-byte hash, 34 bytes in all, so the second entry
  // starts at byte 34. A length that is no multiple of 34, such as 67, is refused.
  ASSERT_EQ(packed.size(), 68u);
  EXPECT_EQ(packed[0], 0);
  EXPECT_EQ(packed[1], 1);
  EXPECT_EQ(packed[34], 0);
  EXPECT_EQ(packed[35], 5);
  EXPECT_EQ(unpack_share_hash_chain(packed), (ShareHashChain{{1, h1}, {5, h5}}));
  EXPECT_THROW(unpack_share_hash_chain(BytesView(packed).first(67)), BadShareError);
}

TEST_F(SdmfLayoutTest, CheckstringTests) {
  ShareSpec spec;
  auto w = make_writer(spec, slots);
  EXPECT_EQ(w->get_checkstring(), Bytes{});
  // A ready-made checkstring is kept as given, whatever its length; the three-argument form below
  // builds one from its fields.
  w->set_checkstring(Bytes(75, 'x'));
  EXPECT_EQ(w->get_checkstring(), Bytes(75, 'x'));
  w->set_checkstring(3, Bytes(32, 'r'), Bytes(16, 's'));
  const Bytes cs = w->get_checkstring();
  // One version byte, 8 bytes of sequence number, 32 of root hash and 16 of salt make 57. A share
  // begins with these same bytes, which is why other tests cut a checkstring straight from a
  // stored share.
  ASSERT_EQ(cs.size(), 57u);
  const Checkstring parsed = unpack_sdmf_checkstring(cs);
  EXPECT_EQ(parsed.seqnum, 3u);
  EXPECT_EQ(parsed.IV, Bytes(16, 's'));
  EXPECT_EQ(get_version_from_checkstring(cs), 0u);
  EXPECT_THROW(unpack_mdmf_checkstring(cs), BadShareError);
}

TEST_F(SdmfLayoutTest, NewShareNeverOverwritesAnExistingOne) {
  ShareSpec spec;
  SharePieces pieces(spec);
  auto first = make_writer(spec, slots);
  fill(*first, pieces);
  ASSERT_TRUE(wait(first->finish_publishing()).written);
  const Bytes before = stored(spec);

  // A second writer without a checkstring tests (0, 1, ""): the share exists.
  ShareSpec newer = spec;
  newer.seqnum = 4;
  SharePieces other(newer);
  auto second = make_writer(newer, slots);
  fill(*second, other);
  auto answer = wait(second->finish_publishing());
  EXPECT_FALSE(answer.written);
  // A refused write still returns the checkstring of the share that is there, so the caller learns
  // which version stood in its way.
  EXPECT_EQ(answer.read_data.at(0).at(0), Bytes(before.begin(), before.begin() + 57));
  EXPECT_EQ(stored(spec), before);

  // With the old checkstring it replaces the share.
  second->set_checkstring(Bytes(before.begin(), before.begin() + 57));
  // The same writer publishes again without being refilled: a refused attempt leaves its pieces in
  // place, and just the checkstring had to change.
  EXPECT_TRUE(wait(second->finish_publishing()).written);
  EXPECT_EQ(unpack_share(stored(spec)).seqnum, 4u);
}

TEST_F(SdmfLayoutTest, UnpackShareFaults) {
  ShareSpec spec;
  SharePieces pieces(spec);
  auto w = make_writer(spec, slots);
  fill(*w, pieces);
  ASSERT_TRUE(wait(w->finish_publishing()).written);
  const Bytes share = stored(spec);

  try {
    unpack_share(BytesView(share).first(share.size() - 1));
    FAIL() << "a cut share parsed";
  } catch (const NeedMoreDataError& e) {
    // With the header intact, the error tells the caller how much to read for a complete share and
    // where the private key lies. That key is the last section, so it starts 1216 bytes before the
    // end.
    EXPECT_EQ(e.needed_bytes, share.size());
    EXPECT_EQ(e.encprivkey_length, 1216u);
    EXPECT_EQ(e.encprivkey_offset, share.size() - 1216);
    EXPECT_EQ(std::string(e.what()),
              "<NeedMoreDataError (" + std::to_string(share.size()) + " bytes)>");
  }
  // 106 bytes is one short of the header, so there is no whole offset table to report a needed
  // size from; this is a different error from a cut further on.
  EXPECT_THROW(unpack_share(BytesView(share).first(106)), BadShareError);
  EXPECT_THROW(unpack_header(BytesView(share).first(106)), BadShareError);

  Bytes wrong_version = share;
  wrong_version[0] = 1;
  EXPECT_THROW(unpack_share(wrong_version), UnknownVersionError);
  // unpack_header does not judge the version byte, so a caller that uses it alone must check the
  // version itself.
  EXPECT_NO_THROW(unpack_header(wrong_version));

  // The tree offset after the share-data offset: out of layout order.
  Bytes disordered = share;
  // The offset table starts at byte 75, which puts the tree offset at 83 and the share-data offset
  // at 87, 4 bytes each. Copying the two low bytes and adding one makes the tree start one byte
  // after the share data; with the sizes of the first test, 758 against 757.
  disordered[83 + 3] = static_cast<std::uint8_t>(disordered[87 + 3] + 1);
  disordered[83 + 2] = disordered[87 + 2];
  EXPECT_THROW(unpack_share(disordered), LayoutInvalid);

  // A chain of 67 bytes.
  Bytes odd_chain = share;
  // Moving the chain's start at byte 79 on by one, with its end unchanged, takes one byte from the
  // chain and leaves the offsets in ascending order, so it is the chain's length that fails.
  odd_chain[79 + 3] = static_cast<std::uint8_t>(odd_chain[79 + 3] + 1);
  EXPECT_THROW(unpack_share(odd_chain), BadShareError);
}

TEST_F(SdmfLayoutTest, WriterArgumentFaultsSendNothing) {
  ShareSpec spec;
  auto w = make_writer(spec, slots);
  // In turn: a segment number past the single segment, a block of 5 bytes where 4 are due, a salt
  // of 15 bytes instead of 16, and publishing with nothing put. Each throws from the call itself,
  // not through the Deferred.
  EXPECT_THROW((void)w->put_block(Bytes(4), 1, Bytes(16)), util::PreconditionError);
  EXPECT_THROW((void)w->put_block(Bytes(5), 0, Bytes(16)), util::PreconditionError);
  EXPECT_THROW((void)w->put_block(Bytes(4), 0, Bytes(15)), util::PreconditionError);
  EXPECT_THROW((void)w->finish_publishing(), util::PreconditionError);
  EXPECT_TRUE(slots->reads.empty());
  // A segment size of 11 is not divisible by k = 3, so the constructor already refuses it.
  EXPECT_THROW(SDMFSlotWriteProxy(0, slots, test_storage_index(), test_secrets(), 1, 3, 10, 11, 10),
               util::PreconditionError);
}

// A version is what its signature covers: shares of it laid out with other
// offsets are the same version; any signed field makes another.
TEST(VersionInfo, OffsetsAreNoPartOfAVersion) {
  VersionInfo a{
      1,  Bytes(32, 1), std::nullopt,
      6,  14,           3,
      10, Bytes(59, 0), Offsets{{"enc_privkey", 123}, {"share_data", 2167}, {"EOF", 3000}}};
  VersionInfo b = a;
  // The same entries in another order; the next change alters the values too, and neither affects
  // equality or ordering.
  b.offsets = Offsets{{"EOF", 3000}, {"enc_privkey", 123}, {"share_data", 2167}};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a <=> b, std::strong_ordering::equal);
  b.offsets.set("EOF", 3001);
  b.offsets.set("share_data", 2199);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a <=> b, std::strong_ordering::equal);
  // One flipped bit in the signed prefix is enough to make a different version, even with the
  // other signed fields equal.
  b.prefix.back() ^= 1;
  EXPECT_NE(a, b);

  const struct {
    std::uint64_t seqnum;
    std::uint8_t root;
    // The reference has sequence number 1 and root bytes of 1. The sequence number decides first,
    // so {2, 0} is greater despite its lower root and {0, 9} is smaller despite its higher one;
    // the root hash breaks ties, as in {1, 2}.
    bool less;
  } order[] = {{1, 2, true}, {2, 0, true}, {1, 1, false}, {0, 9, false}};
  for (const auto& c : order) {
    VersionInfo other = a;
    other.seqnum = c.seqnum;
    other.root_hash = Bytes(32, c.root);
    EXPECT_EQ(a < other, c.less) << c.seqnum << " " << int(c.root);
  }
}

}  // namespace
}  // namespace merva::mutable_
