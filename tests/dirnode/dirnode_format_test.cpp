/*
 * Tests how a directory's children are turned into stored bytes and back. Packing writes one
 * netstring per child, which holds four more: name, read cap, encrypted write cap and JSON
 * metadata. Unpacking reads them on behalf of an owner, whose mutability and write key decide
 * which caps the children get. A child that does not suit its directory is skipped, while
 * malformed bytes fail the whole read. Fixed bytes pin the format, and the last tests cover
 * update_metadata, which works out a link's times without any packing.
 */
#include "node/dirnode/dirnode_format.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "node/core/errors.hpp"
#include "node/core/unknown.hpp"
#include "node/core/uri.hpp"
#include "node/util/netstring.hpp"
#include "tests/dirnode/cap_node_maker.hpp"
#include "tests/util/capture.hpp"

namespace merva::dirnode {
namespace {

using namespace merva::literals;

using util::LogLevel;

const Bytes WRITEKEY = from_hex("000102030405060708090a0b0c0d0e0f");
// Base32 carries five bits a character, so 26 characters hold 16 bytes with two bits over, and 52
// hold 32 bytes with four over. The last letters keep those spare bits zero: "e" is 00100 and "q"
// is 10000.
const std::string CHK_CAP =
    "URI:CHK:" + std::string(25, 'a') + "e:" + std::string(51, 'b') + "q:3:10:1000";
const std::string SSK_CAP = "URI:SSK:" + std::string(25, 'c') + "i:" + std::string(51, 'd') + "a";

class DirnodeFormat : public ::testing::Test {
 protected:
  NodePtr node(const std::string& cap, std::optional<std::string> readcap = std::nullopt) {
    std::optional<Bytes> ro;
    if (readcap) ro = to_bytes(*readcap);
    return maker.create_from_cap(to_bytes(cap), ro);
  }
  NodePtr readonly_node(const std::string& cap) {
    return maker.create_from_cap(std::nullopt, to_bytes(cap));
  }
  ChildrenWithEntries unpack(BytesView data, bool is_mutable = true, bool is_readonly = false) {
    ContentsOwner owner{
        .is_mutable = is_mutable,
        .is_readonly = is_readonly,
        .writekey = is_mutable && !is_readonly ? std::optional(WRITEKEY) : std::nullopt,
        .description = "directory test"};
    return _unpack_contents(data, owner, maker);
  }
  // Builds an entry by hand, without the checks of pack_children, so that tests can read contents
  // it would not write.
  static Bytes entry(const std::string& name, BytesView ro, BytesView rwcapdata,
                     const std::string& metadata = "{}") {
    Bytes e;
    util::put_netstring(e, as_bytes_view(name));
    util::put_netstring(e, ro);
    util::put_netstring(e, rwcapdata);
    util::put_netstring(e, as_bytes_view(metadata));
    return util::netstring(e);
  }

  testing::CapNodeMaker maker;
};

// The golden bytes below come from a separate implementation of the format
// (Python with hashlib and the cryptography package), not from this code.
TEST_F(DirnodeFormat, PackedEntryMatchesItsGoldenBytes) {
  // The outer length can be checked by hand. The name takes 5 bytes, the cap 97, the write cap
  // field 48 and the metadata 61; with their lengths, colons and commas they take 8, 101, 52 and
  // 65, which makes 226.
  ValueMap metadata{{"mtime", 5},
                    {"merva", Value(ValueMap{{"linkcrtime", 7.5}, {"linkmotime", 7.5}})}};
  Children children{{"caf\xc3\xa9", {node(CHK_CAP), metadata}}};
  EXPECT_EQ(to_hex(pack_children(children, WRITEKEY)),
            "3232363a353a636166c3a92c39373a5552493a43484b3a6161616161616161616161616161616161616161"
            "6161616161653a626262626262626262626262626262626262626262626262626262626262626262626262"
            "626262626262626262626262626262713a333a31303a313030302c34383a55e7d20e9b26f3d919f0d2451f"
            "a689e004e4cdf190979788b097c39ceb63263c693b7a16b8237001e704f472c7e67e682c36313a7b226d74"
            "696d65223a20352c20226d65727661223a207b226c696e6b637274696d65223a20372e352c20226c696e6b"
            "6d6f74696d65223a20372e357d7d2c2c");
}

TEST_F(DirnodeFormat, WriteCapFieldMatchesItsGoldenBytesAndDecrypts) {
  Bytes field = _encrypt_rw_uri(WRITEKEY, as_bytes_view(SSK_CAP));
  // A fixed answer is possible only because the same key and cap always give the same field; a
  // random part would break this test.
  EXPECT_EQ(to_hex(field),
            "dd7813f847e2932d8d4f0e3aaf3f7bc1c1e8bd2fb6cc2b37e9eeef95f49fd07e507265bf19c3283d46c1b8"
            "1347147c9911ff7eb4039e98eecc0cc0a4dece1ecbbd05ee3c552f0f86ce3a3c34edfc51f31138d27ba90d"
            "220857d31652d407141f650980b78511cf2ce63ba9e08fd0f99fa30383d524c4b0945c74bc8e09b5b2c3f2"
            "51bb53f5d4cb");
  EXPECT_EQ(_decrypt_rwcapdata(WRITEKEY, field), to_bytes(SSK_CAP));
  // The field adds 48 bytes to what it encrypts, so an empty cap gives 48 and the 87-byte SSK cap
  // gives 135.
  EXPECT_EQ(_encrypt_rw_uri(WRITEKEY, {}).size(), 48u);
  EXPECT_TRUE(_decrypt_rwcapdata(WRITEKEY, _encrypt_rw_uri(WRITEKEY, {})).empty());
}

TEST_F(DirnodeFormat, EmptyDirectoryIsEmptyContents) {
  EXPECT_TRUE(pack_children({}, WRITEKEY).empty());
  EXPECT_EQ(unpack({}).size(), 0u);
}

TEST_F(DirnodeFormat, RoundTripKeepsCapsMetadataAndEntryBytes) {
  Children children{{"file", {node(CHK_CAP), ValueMap{{"mtime", 1.5}}}},
                    {"mutable", {node(SSK_CAP), ValueMap{}}}};
  Bytes packed = pack_children(children, WRITEKEY);
  ChildrenWithEntries read = unpack(packed);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read.at("mutable").first->get_write_uri(), to_bytes(SSK_CAP));
  EXPECT_EQ(read.at("file").first->get_write_uri(), std::nullopt);
  EXPECT_EQ(read.at("file").second.at("mtime"), Value(1.5));

  // Unchanged children are written back from their entries, byte for byte.
  EXPECT_EQ(_pack_normalized_children(read, WRITEKEY, false), packed);
}

TEST_F(DirnodeFormat, ReadOnlyDirectoryGivesReadOnlyChildren) {
  Bytes packed = pack_children({{"mutable", {node(SSK_CAP), ValueMap{}}}}, WRITEKEY);
  // The contents hold the write cap, but this owner has no key for it, so the child comes out
  // read-only.
  ChildrenWithEntries read = unpack(packed, /*is_mutable=*/true, /*is_readonly=*/true);
  EXPECT_EQ(read.at("mutable").first->get_write_uri(), std::nullopt);
  EXPECT_TRUE(read.at("mutable").first->is_readonly());
}

TEST_F(DirnodeFormat, WriteCapFieldForms) {
  // A read-only child still carries a 48-byte field, and an empty field
  // (written by other clients) means no write cap either.
  Bytes ro = readonly_node(SSK_CAP)->get_readonly_uri().value();
  for (const Bytes& rwcapdata : {_encrypt_rw_uri(WRITEKEY, {}), Bytes{}}) {
    ChildrenWithEntries read = unpack(entry("ro", ro, rwcapdata));
    EXPECT_EQ(read.at("ro").first->get_write_uri(), std::nullopt);
    EXPECT_EQ(read.at("ro").first->get_readonly_uri(), ro);
  }
}

TEST_F(DirnodeFormat, ReadCapPrefixes) {
  // "ro." is always dropped; "imm." only in an immutable directory.
  auto unknown = [&](const std::string& ro) {
    return maker.create_from_cap(std::nullopt, to_bytes(ro));
  };
  Bytes mutable_dir = pack_children({{"x", {unknown("imm.x-future:1"), ValueMap{}}},
                                     {"y", {unknown("ro.x-future:2"), ValueMap{}}}},
                                    WRITEKEY);
  EXPECT_NE(to_text(mutable_dir).find("14:imm.x-future:1,"), std::string::npos);
  EXPECT_NE(to_text(mutable_dir).find("10:x-future:2,"), std::string::npos);

  // With no write key the write cap field is left empty, "0:,", instead of the 48 bytes a mutable
  // directory stores for a child without a write cap.
  Bytes immutable_dir = pack_children({{"x", {unknown("imm.x-future:1"), ValueMap{}}}},
                                      std::nullopt, /*deep_immutable=*/true);
  EXPECT_NE(to_text(immutable_dir).find("10:x-future:1,0:,"), std::string::npos);
}

TEST_F(DirnodeFormat, NamesAreOneChildPerNormalForm) {
  // "e" + combining acute is NFD for U+00E9.
  Children children{{"caf\x65\xcc\x81", {node(CHK_CAP), ValueMap{{"n", 1}}}}};
  ChildrenWithEntries read = unpack(pack_children(children, WRITEKEY));
  EXPECT_TRUE(read.contains("caf\xc3\xa9"));

  Bytes ro = to_bytes(CHK_CAP);
  // The two spellings are different bytes but one name once normalised, so the later entry
  // replaces the earlier one and "n" is 2.
  Bytes twice = concat({entry("caf\x65\xcc\x81", ro, {}, R"({"n": 1})"),
                        entry("caf\xc3\xa9", ro, {}, R"({"n": 2})")});
  read = unpack(twice);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.at("caf\xc3\xa9").second.at("n"), Value(2));
}

TEST_F(DirnodeFormat, ChildrenThatBreakTheirSlotAreSkippedAndLogged) {
  util::testing::Captured captured;
  // An immutable directory naming a mutable cap, beside a valid child.
  Bytes data =
      concat({entry("file", to_bytes(CHK_CAP), {}), entry("mutable", to_bytes(SSK_CAP), {})});
  // The SSK cap is well formed but mutable, so only that child is dropped, with one log line that
  // names it; the file beside it is still read.
  ChildrenWithEntries read = unpack(data, /*is_mutable=*/false);
  EXPECT_EQ(read.size(), 1u);
  EXPECT_TRUE(read.contains("file"));
  auto lines = captured.logged(LogLevel::UNUSUAL);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mutable"), std::string::npos);
}

TEST_F(DirnodeFormat, MalformedContentsFailWholeWithTypedError) {
  Bytes ro = to_bytes(CHK_CAP);
  Bytes good = entry("a", ro, {});
  // An entry that stops before its metadata.
  Bytes three_fields;
  util::put_netstring(three_fields, "a"_b);
  util::put_netstring(three_fields, ro);
  util::put_netstring(three_fields, {});
  struct Case {
    const char* what;
    Bytes data;
    bool is_mutable = true;
  };
  // The two long lengths fail in different ways: twelve digits fit in 64 bits but promise more
  // bytes than follow, while 26 digits overflow the number itself. The last case would be allowed
  // in a mutable directory, where the write cap field may hold data.
  const Case cases[] = {
      {"no colon", "12345"_b},
      {"length not decimal", "1x:a,"_b},
      {"too few bytes", "999999999999:a,"_b},
      {"huge length", "99999999999999999999999999:a,"_b},
      {"missing comma", "3:abc;"_b},
      {"truncated after a good entry", concat({good, "5:ab"_b})},
      {"three netstrings", util::netstring(three_fields)},
      {"name not UTF-8", entry("\xff", ro, {})},
      {"metadata not JSON", entry("a", ro, {}, "{")},
      {"metadata not an object", entry("a", ro, {}, "[1]")},
      {"rwcapdata in an immutable directory", entry("a", ro, "x"_b), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      unpack(c.data, c.is_mutable);
      ADD_FAILURE() << "read succeeded";
    } catch (const DirectoryContentsError& e) {
      // The owner's description must appear in the message, so that whoever reads the error can
      // tell which directory is damaged.
      EXPECT_NE(std::string(e.what()).find("directory test"), std::string::npos) << e.what();
    }
  }
}

TEST_F(DirnodeFormat, PackingRefusesWhatTheDirectoryCannotHold) {
  EXPECT_THROW(pack_children({{"m", {node(SSK_CAP), ValueMap{}}}}, std::nullopt, true),
               MustBeDeepImmutableError);
  // An unknown write cap without a read cap cannot be attached anywhere.
  NodePtr unknown_rw = maker.create_from_cap("x-future:rw"_b);
  EXPECT_THROW(pack_children({{"u", {unknown_rw, ValueMap{}}}}, WRITEKEY), CapConstraintError);
}

TEST(UpdateMetadata, KeepsLinkCreationTimeAcrossReplacements) {
  // The old metadata has no system key, so its "ctime" of 7 becomes the link's creation time. The
  // caller's new metadata replaces the rest, which is why "other" is gone.
  ValueMap old{{"ctime", 7}, {"other", "x"}};
  ValueMap updated = update_metadata(old, ValueMap{{"mtime", 5}}, 100.0);
  ValueMap expected{{"mtime", 5},
                    {"merva", Value(ValueMap{{"linkcrtime", 7}, {"linkmotime", 100.0}})}};
  EXPECT_EQ(Value(updated), Value(expected));

  // The creation time now comes from the system key written by the first update and stays 7, while
  // the modification time moves to 200.
  updated = update_metadata(updated, ValueMap{{"mtime", 6}}, 200.0);
  EXPECT_EQ(updated.at("merva").at("linkcrtime"), Value(7));
  EXPECT_EQ(updated.at("merva").at("linkmotime"), Value(200.0));
}

TEST(UpdateMetadata, NewLinkAndCallerSuppliedSystemKey) {
  ValueMap fresh = update_metadata(std::nullopt, std::nullopt, 50.0);
  EXPECT_EQ(
      Value(fresh),
      Value(ValueMap{{"merva", Value(ValueMap{{"linkcrtime", 50.0}, {"linkmotime", 50.0}})}}));

  // Callers cannot set link times: the supplied 1.0 is thrown away for the current 60.0, and their
  // other keys are kept.
  ValueMap forged = update_metadata(
      std::nullopt, ValueMap{{"merva", Value(ValueMap{{"linkcrtime", 1.0}})}, {"k", 1}}, 60.0);
  EXPECT_EQ(forged.at("merva").at("linkcrtime"), Value(60.0));
  EXPECT_EQ(forged.at("k"), Value(1));
}

}  // namespace
}  // namespace merva::dirnode
