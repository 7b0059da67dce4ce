// The debug commands on share files made here with the real containers and
// layouts, and on caps of every kind: the dumps against golden texts, the
// catalogue's order and its errors, hostile share files, the obsolete
// commands and the log tool's entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "node/cli/local_share.hpp"
#include "node/core/uri.hpp"
#include "node/core/uri_extension.hpp"
#include "node/mutable/layout.hpp"
#include "node/mutable/mdmf_writer.hpp"
#include "node/storage/common.hpp"
#include "node/storage/immutable.hpp"
#include "node/storage/mutable.hpp"
#include "node/storage/raw_file.hpp"
#include "node/util/base32.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/idlib.hpp"
#include "tests/cli/run_cli.hpp"
#include "tests/mutable/local_slots.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::cli {
namespace {

namespace fs = std::filesystem;
using tests::run_cli;

// The parentheses matter: braces would build a list of two bytes, the size and the value. Giving
// each field its own fill value lets a golden text show at once when two fields of the same length
// are swapped.
Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

std::string b32(BytesView data) { return to_text(util::b2a(data)); }

// Sixteen bytes, the length of a storage index. The share writers don't store it in the file, so
// the dumps can only learn it from the path that share_path builds.
const Bytes STORAGE_INDEX = filled(16, 0x11);

// <dir>/storage/shares/<prefix>/<storage index>/<shnum>, its directories made.
std::string share_path(const std::string& nodedir, const Bytes& si, const std::string& shnum) {
  // storage_index_to_dir yields both the prefix and the index directory, so the tests need not
  // know how the prefix is formed.
  fs::path dir = fs::path(nodedir) / "storage" / "shares" / storage::storage_index_to_dir(si);
  // Existing directories are no error here, so several shares can sit under one index, and a test
  // may call share_path again just to rebuild a path it expects in the output.
  fs::create_directories(dir);
  return (dir / shnum).string();
}

// What the clock makes of lease expiries is masked: "<N>s".
std::string masked(const std::string& text) {
  // The sign is caught in its own group and put back, so an expired lease still reads "-<N>s". A
  // suffix such as "(2 days)" is left unmasked and stays under test.
  return std::regex_replace(text, std::regex(R"((expire in|expires in) (-?)\d+s)"), "$1 $2<N>s");
}

// --- Share files --------------------------------------------------------------------

// An immutable share of layout version 1: one segment of 10 bytes, one
// share hash, and a URI extension block for a 20-byte file of 2-of-3.
struct ImmutableShare {
  // The packed extension block is kept because the tests need its hash for the expected UEB_hash
  // line and verify-cap, and its length for the expected offsets.
  Bytes ueb;
  std::string path;
};

// Without an expiry the share gets no lease at all, which the tests for leaseless shares rely on.
// Any file already open at the path should be finished with first, as the share is created there
// anew.
ImmutableShare write_immutable_share(const std::string& path, std::optional<double> expiry) {
  // The numbers agree with each other: 20 bytes in one segment, split among 2 needed shares, give
  // the block of 10 bytes written below. "extra_field" is a key the dump has no place for, so that
  // its LEFTOVER section has something to print.
  UEBData fields = {
      {"size", std::uint64_t{20}},           {"segment_size", std::uint64_t{20}},
      {"num_segments", std::uint64_t{1}},    {"needed_shares", std::uint64_t{2}},
      {"total_shares", std::uint64_t{3}},    {"codec_name", to_bytes("crs")},
      {"codec_params", to_bytes("20-2-3")},  {"tail_codec_params", to_bytes("20-2-3")},
      {"crypttext_hash", filled(32, 0xc1)},  {"crypttext_root_hash", filled(32, 0xc2)},
      {"share_root_hash", filled(32, 0xc3)}, {"extra_field", to_bytes("kept")}};
  Bytes ueb = pack_extension(fields);
  Bytes data;
  // Writes four bytes, highest first: 176 becomes 00 00 00 b0. Version 1 of the layout uses this
  // width for its header fields and for the length in front of the extension block.
  auto field = [&](std::uint64_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      data.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  // version, block size, data size, then the six region offsets.
  for (std::uint64_t v : {1, 10, 10, 36, 46, 78, 110, 142, 176}) field(v);
  append(data, filled(10, 0xb0));  // the block
  append(data, filled(32, 0));     // plaintext hash tree
  append(data, filled(32, 0xd1));  // crypttext hash tree
  append(data, filled(32, 0xd2));  // block hashes
  append(data, Bytes{0, 1});       // one share hash: node 1
  append(data, filled(32, 0xd3));
  // The length stands at offset 176 and the block itself at 180, which is why the golden text puts
  // the leases at 12 + 180 + the block's size, 12 being the container's header.
  field(ueb.size());
  append(data, ueb);
  auto share = storage::ShareFile::create(path, data.size());
  share.write_share_data(0, data);
  // The lease goes in after the data is written, through a second ShareFile opened on the finished
  // file. In the file it follows the share data.
  if (expiry) {
    storage::ShareFile opened(path);
    opened.add_lease(storage::LeaseInfo(0, filled(32, 'r'), filled(32, 'c'), *expiry));
  }
  return {ueb, path};
}

struct SdmfShare {
  // Ten arbitrary bytes rather than a real key. The dump needs only their length and their hash,
  // the fingerprint in the expected verify-cap.
  Bytes pubkey = filled(10, 0x50);
  std::string path;
};

// An SDMF share (2 of 3, ten bytes) in a mutable container, its hash chain
// holding the nodes 2 and 10.
SdmfShare write_sdmf_share(const std::string& path, std::optional<double> expiry,
                           std::uint64_t seqnum = 4) {
  SdmfShare s;
  s.path = path;
  // After the sequence number, root hash and IV come k=2, N=3, a segment size of 10 and a data
  // length of 10. The block below is therefore 10/2 = 5 bytes.
  Bytes prefix = mutable_::pack_prefix(seqnum, filled(32, 0xa1), filled(16, 0xa2), 2, 3, 10, 10);
  // Each variable field has its own length, so the golden text can tell them apart: signature 8,
  // block 5, private key 7. With two chain entries of 34 bytes and one 32-byte block hash, the
  // share comes to 237 bytes.
  Bytes share = mutable_::pack_share(prefix, s.pubkey, filled(8, 0x51),
                                     {{2, filled(32, 0x52)}, {10, filled(32, 0x53)}},
                                     {filled(32, 0x54)}, filled(5, 0x55), filled(7, 0x56));
  // The node id and write enabler given here are the ones slot_text expects. The three places must
  // change together.
  auto slot = storage::create_mutable_sharefile(path, filled(20, 0x4e), filled(32, 0x57));
  slot.writev({{0, share}}, std::nullopt);
  if (expiry) {
    // Owner 1 here, 0 in the immutable share and 2 in the MDMF share, so that a dump shows which
    // lease it has read. The node id is the container's own, as the line "secrets are for nodeid"
    // expects.
    slot.add_lease(std::nullopt, storage::LeaseInfo(1, filled(32, 'r'), filled(32, 'c'), *expiry,
                                                    filled(20, 0x4e)));
  }
  return s;
}

struct MdmfShare {
  Bytes pubkey = filled(10, 0x60);
  std::string path;
};

// An MDMF share (2 of 3, one segment of ten bytes) in a mutable container,
// laid out by the node's own MDMF writer; its hash chain holds the nodes 2
// and 10.
MdmfShare write_mdmf_share(const std::string& path, double expiry) {
  MdmfShare s;
  s.path = path;
  // The writer's results arrive through an event loop. It is driven by hand here on the test
  // clock, so no real time passes.
  util::EventLoop loop{util::ClockKind::test};
  auto slots = std::make_shared<mutable_::testing::LocalSlots>();
  // The arguments after the secrets are sequence number 6, k=2, N=3, segment size 10 and data
  // length 10. The share number 0 counts only inside the temporary slots and has nothing to do
  // with the file name in the path.
  mutable_::MDMFSlotWriteProxy writer(0, slots, STORAGE_INDEX,
                                      {filled(32, 'w'), filled(32, 'r'), filled(32, 'c')}, 6, 2, 3,
                                      10, 10);
  (void)writer.put_block(filled(5, 0x61), 0, filled(16, 0x62));
  (void)writer.put_encprivkey(filled(7, 0x63));
  (void)writer.put_blockhashes({filled(32, 0x64)});
  (void)writer.put_sharehashes({{2, filled(32, 0x65)}, {10, filled(32, 0x66)}});
  // The order of the calls follows what depends on what: the block and share hashes come before
  // the root hash, and the root hash before the signature. Keep it when adding a field.
  writer.put_root_hash(filled(32, 0x67));
  (void)writer.put_signature(filled(8, 0x68));
  (void)writer.put_verification_key(s.pubkey);
  // The futures of the single puts are dropped, so the outcome is taken from this one alone. The
  // loop must run until it is ready before its value may be read.
  auto written = writer.finish_publishing();
  loop.run_until(written);
  EXPECT_TRUE(written.value().written);
  // Asks for far more than the share holds and gets just the bytes there are, 2220 by the golden
  // text. The answer is keyed by share number and then holds one entry for each range asked for,
  // hence the two at(0).
  auto read = slots->slot_readv(STORAGE_INDEX, {0}, {{0, 100000}});
  loop.run_until(read);
  // The slots give no share file to dump, so the bytes are copied into a real container at the
  // path, with the same node id and write enabler as the SDMF share.
  auto slot = storage::create_mutable_sharefile(path, filled(20, 0x4e), filled(32, 0x57));
  slot.writev({{0, read.value().at(0).at(0)}}, std::nullopt);
  slot.add_lease(std::nullopt,
                 storage::LeaseInfo(2, filled(32, 'r'), filled(32, 'c'), expiry, filled(20, 0x4e)));
  return s;
}

// --- dump-share -----------------------------------------------------------------------

TEST(DumpShare, ImmutableShareAgainstItsGoldenText) {
  tests::TempDir dir;
  std::string path = share_path(dir.path(), STORAGE_INDEX, "0");
  // The extra 100 seconds are slack: two days exactly would drop to one day as soon as the test
  // had run for a moment. The SDMF test does the same with hours.
  auto share = write_immutable_share(path, wall_clock_now() + 2 * 86400 + 100);
  auto result = run_cli({"debug", "dump-share", "--offsets", path});
  ASSERT_EQ(result.status, 0) << result.err;
  // The expected verify-cap is built on its own from the storage index and the extension block's
  // hash. It matches only if the command takes the index from the path and reads k, N and size
  // correctly.
  CHKFileVerifierURI verify(STORAGE_INDEX, util::uri_extension_hash(share.ueb), 2, 3, 20);
  // The offsets are positions in the file: the header fields plus the container's 12 bytes, so the
  // block is at 12+36=48 and the extension at 12+176=188. "validation" is everything between the
  // block and the extension, 176-46=130 bytes.
  const std::string expected =
      "share filename: '" + path + "'\n" +
      "             version: 1\n"
      "           file_size: 20\n"
      "        num_segments: 1\n"
      "        segment_size: 20\n"
      "       needed_shares: 2\n"
      "        total_shares: 3\n"
      "\n"
      "          codec_name: crs\n"
      "        codec_params: 20-2-3\n"
      "   tail_codec_params: 20-2-3\n"
      "\n"
      "      crypttext_hash: " +
      b32(filled(32, 0xc1)) + "\n" + " crypttext_root_hash: " + b32(filled(32, 0xc2)) + "\n" +
      "     share_root_hash: " + b32(filled(32, 0xc3)) + "\n" +
      "            UEB_hash: " + b32(util::uri_extension_hash(share.ueb)) + "\n" +
      "\n"
      "LEFTOVER:\n"
      "         extra_field: kept\n"
      "          verify-cap: " +
      to_text(verify.to_string()) + "\n" +
      "\n"
      " Size of data within the share:\n"
      "                data: 10\n"
      "       uri-extension: " +
      std::to_string(share.ueb.size()) + "\n" +
      "          validation: 130\n"
      "\n"
      " Section Offsets:\n"
      "          share data: 12\n"
      "            block data: 48   (0x30)\n"
      "   plaintext_hash_tree: 58   (0x3a)\n"
      "   crypttext_hash_tree: 90   (0x5a)\n"
      "          block_hashes: 122   (0x7a)\n"
      "          share_hashes: 154   (0x9a)\n"
      "         uri_extension: 188   (0xbc)\n"
      "              leases: " +
      std::to_string(12 + 180 + share.ueb.size()) + "\n" +
      "\n"
      " Lease #0: owner=0, expire in <N>s (2 days)\n"
      "\n";
  EXPECT_EQ(masked(result.out), expected);

  // With --leases-only the output is the file name and the lease lines, with nothing of the
  // share's contents or offsets between them.
  auto leases = run_cli({"debug", "dump-share", "--leases-only", path});
  EXPECT_EQ(masked(leases.out), "share filename: '" + path + "'\n" +
                                    "\n Lease #0: owner=0, expire in <N>s (2 days)\n\n");
}

// The container part of a mutable share's dump, as the share writers here
// make it: their write enabler, node id and one lease.
std::string slot_text(const std::string& kind, std::uint64_t size, unsigned owner,
                      const std::string& expiry) {
  const std::string nodeid = util::nodeid_b2a(filled(20, 0x4e));
  // Container size and data length are equal because the share was written once and fills exactly
  // the room made for it. The lease secrets are expected as hashes, since the dump shows what the
  // container stores and not the secrets handed to add_lease.
  return "\nMutable slot found:\n"
         " share_type: " +
         kind + "\n" + " write_enabler: " + b32(filled(32, 0x57)) + "\n" +
         " WE for nodeid: " + nodeid + "\n" +
         " num_extra_leases: 0\n"
         " container_size: " +
         std::to_string(size) + "\n" + " data_length: " + std::to_string(size) + "\n" +
         "\n"
         " Lease #0:\n"
         "  ownerid: " +
         std::to_string(owner) + "\n" + "  expires in " + expiry + "\n" +
         "  renew_secret: hash:" + b32(storage::blake2b_256(filled(32, 'r'))) + "\n" +
         "  cancel_secret: hash:" + b32(storage::blake2b_256(filled(32, 'c'))) + "\n" +
         "  secrets are for nodeid: " + nodeid + "\n" + "\n";
}

TEST(DumpShare, SdmfShareAgainstItsGoldenText) {
  tests::TempDir dir;
  std::string path = share_path(dir.path(), STORAGE_INDEX, "1");
  auto share = write_sdmf_share(path, wall_clock_now() + 2 * 3600 + 100);
  auto result = run_cli({"debug", "dump-share", "--offsets", path});
  ASSERT_EQ(result.status, 0) << result.err;
  SSKVerifierURI verify(STORAGE_INDEX, util::ssk_pubkey_fingerprint_hash(share.pubkey));
  // Offsets count from the file's start. The share begins at 468, after a 100-byte header and the
  // lease slots, and its own header takes 107 bytes. The signature follows the 10-byte pubkey at
  // 468+107+10=585, the chain 8 later at 593, the block hashes 2*34 later at 661, the block at 693
  // and the private key at 698. The share ends at 705. The chain reads "10,2" because SDMF nodes
  // are listed in text order, unlike the MDMF dump.
  const std::string expected =
      "share filename: '" + path + "'\n" + slot_text("SDMF", 237, 1, "<N>s (2 hours)") +
      " SDMF contents:\n"
      "  seqnum: 4\n"
      "  root_hash: " +
      b32(filled(32, 0xa1)) + "\n" + "  IV: " + b32(filled(16, 0xa2)) + "\n" +
      "  required_shares: 2\n"
      "  total_shares: 3\n"
      "  segsize: 10\n"
      "  datalen: 10\n"
      "  enc_privkey: 7 bytes\n"
      "  pubkey: 10 bytes\n"
      "  signature: 8 bytes\n"
      "  share_hash_chain: 10,2\n"
      "  block_hash_tree: 1 nodes\n"
      "  verify-cap: " +
      to_text(verify.to_string()) + "\n" +
      "\n"
      " Section Offsets:\n"
      "         first lease: 100   (0x64)\n"
      "          share data: 468   (0x1d4)\n"
      "                seqnum: 469   (0x1d5)\n"
      "             root_hash: 477   (0x1dd)\n"
      "             signature: 585   (0x249)\n"
      "      share_hash_chain: 593   (0x251)\n"
      "       block_hash_tree: 661   (0x295)\n"
      "            block data: 693   (0x2b5)\n"
      "           enc_privkey: 698   (0x2ba)\n"
      "     end of share data: 705   (0x2c1)\n"
      "        extra leases: 709   (0x2c5)\n"
      "\n";
  EXPECT_EQ(masked(result.out), expected);
}

TEST(DumpShare, MdmfShareAgainstItsGoldenText) {
  tests::TempDir dir;
  std::string path = share_path(dir.path(), STORAGE_INDEX, "2");
  // An expiry in the past covers the negative text, which has no days or hours after it.
  auto share = write_mdmf_share(path, wall_clock_now() - 100);
  auto result = run_cli({"debug", "dump-share", "--offsets", path});
  ASSERT_EQ(result.status, 0) << result.err;
  MDMFVerifierURI verify(STORAGE_INDEX, util::ssk_pubkey_fingerprint_hash(share.pubkey));
  // Here the private key comes first, at 468 + a 59-byte header + eight offsets of 8 bytes = 591.
  // The keys, chain and signature end at 684, but the block data starts only at 2635: the layout
  // keeps fixed room before it, so the share is 2220 bytes long although its fields are small. The
  // 21 bytes up to 2656 are the 16-byte salt and the 5-byte block. The chain is listed in number
  // order.
  const std::string expected = "share filename: '" + path + "'\n" +
                               slot_text("MDMF", 2220, 2, "-<N>s") +
                               " MDMF contents:\n"
                               "  seqnum: 6\n"
                               "  root_hash: " +
                               b32(filled(32, 0x67)) + "\n" +
                               "  required_shares: 2\n"
                               "  total_shares: 3\n"
                               "  segsize: 10\n"
                               "  datalen: 10\n"
                               "  enc_privkey: 7 bytes\n"
                               "  pubkey: 10 bytes\n"
                               "  signature: 8 bytes\n"
                               "  share_hash_chain: 2,10\n"
                               "  block_hash_tree: 1 nodes\n"
                               "  verify-cap: " +
                               to_text(verify.to_string()) + "\n" +
                               "\n"
                               " Section Offsets:\n"
                               "  first lease: 100   (0x64)\n"
                               "  share data: 468   (0x1d4)\n"
                               "    seqnum: 469   (0x1d5)\n"
                               "    root_hash: 477   (0x1dd)\n"
                               "    enc_privkey: 591   (0x24f)\n"
                               "    share_hash_chain: 598   (0x256)\n"
                               "    signature: 666   (0x29a)\n"
                               "    pubkey: 674   (0x2a2)\n"
                               "    end of pubkey: 684   (0x2ac)\n"
                               "    block data: 2635   (0xa4b)\n"
                               "    block_hash_tree: 2656   (0xa60)\n"
                               "    end of share data: 2688   (0xa80)\n"
                               "  extra leases: 2692   (0xa84)\n"
                               "\n";
  EXPECT_EQ(masked(result.out), expected);
}

TEST(DumpShare, SharesWithoutLeasesSayThatEachInItsOwnWay) {
  tests::TempDir dir;
  std::string immutable =
      write_immutable_share(share_path(dir.path(), STORAGE_INDEX, "0"), std::nullopt).path;
  std::string mutable_path =
      write_sdmf_share(share_path(dir.path(), STORAGE_INDEX, "1"), std::nullopt).path;
  // The two texts differ by one space before "No". Searching from the preceding newline keeps that
  // difference under test.
  EXPECT_NE(run_cli({"debug", "dump-share", immutable}).out.find("\n No leases.\n"),
            std::string::npos);
  EXPECT_NE(run_cli({"debug", "dump-share", mutable_path}).out.find("\nNo leases.\n"),
            std::string::npos);
}

TEST(DumpShare, HostileShareFilesFailWithAnErrorAndReadNothingBeyondThem) {
  tests::TempDir dir;
  std::string good = share_path(dir.path(), STORAGE_INDEX, "0");
  write_immutable_share(good, wall_clock_now() + 1000);
  Bytes whole = util::read(good);
  // Overwrites bytes in a copy of the immutable share without changing its length, so each case
  // differs from a valid file in one field only. Offsets written as 12 + n are field n of the
  // share data behind the container header.
  auto with = [&](std::size_t at, Bytes bytes) {
    Bytes copy = whole;
    std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
    return copy;
  };
  std::string sdmf = share_path(dir.path(), STORAGE_INDEX, "1");
  write_sdmf_share(sdmf, wall_clock_now() + 1000);
  Bytes mutable_whole = util::read(sdmf);
  std::string mdmf = share_path(dir.path(), STORAGE_INDEX, "2");
  write_mdmf_share(mdmf, wall_clock_now() + 1000);
  const Bytes mdmf_whole = util::read(mdmf);
  // One entry of the MDMF offsets table (0: private key ... 7: end).
  auto mdmf_offset = [&](int entry, std::uint64_t value) {
    // The table starts 59 bytes into the share, after version, sequence number, root hash, k, N
    // and the two sizes. Each entry is eight bytes, highest first: entry 6 is written at
    // 468+59+48=575.
    Bytes m = mdmf_whole;
    for (int i = 0; i < 8; ++i)
      m[468 + 59 + 8 * entry + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return m;
  };
  struct Case {
    const char* name;
    Bytes content;
  };
  // The values aim at different checks. Offset 32 holds the extension's position and 176 its
  // length. The cut leaves 50 of the 107 header bytes. An MDMF end of 100 lies before the block
  // hash tree at 2188. The private key offset 0xffffffffffffff00 is chosen for its sum: added to
  // 468 in 64 bits it wraps round to 212, which would look like a valid place in the file.
  const std::vector<Case> cases = {
      {"empty file", {}},
      {"unknown container version", with(0, {0, 0, 0, 9})},
      {"share data version 7", with(12, {0, 0, 0, 7})},
      {"URI extension far past the file", with(12 + 32, {0x7f, 0xff, 0xff, 0xf0})},
      {"URI extension length of 4 GiB", with(12 + 176, {0xff, 0xff, 0xff, 0xff})},
      {"mutable share cut inside its header",
       Bytes(mutable_whole.begin(), mutable_whole.begin() + 468 + 50)},
      {"mutable extra leases past the file",
       [&] {
         Bytes m = mutable_whole;
         // Bytes 92 to 99 of the container header hold the position of the extra leases. The share
         // itself stays intact, so the error has to come from the container.
         for (int i = 0; i < 8; ++i) m[92 + i] = 0x7f;
         return m;
       }()},
      {"MDMF block hash tree far past the file", mdmf_offset(6, std::uint64_t{1} << 62)},
      {"MDMF end before the block hash tree", mdmf_offset(7, 100)},
      {"MDMF private key past the file", mdmf_offset(0, 0xffffffffffffff00)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases reuse one path under a valid storage index, so that a failure comes from the
    // content and not from the name. The file is truncated on opening, or a short case would keep
    // the tail of the one before.
    std::string path = share_path(dir.path(), STORAGE_INDEX, "9");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.content.data()),
               static_cast<std::streamsize>(c.content.size()));
    auto result = run_cli({"debug", "dump-share", path});
    // A crash or a clean dump would both fail here: the command must end by itself with status 1
    // and say something on stderr.
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_FALSE(result.err.empty());
  }
}

// The seconds are cut, not rounded, and so are the units: 90010.5 gives 90010 seconds and 1 day.
// At exactly 3600 no hours are added, so the limit itself counts as below it. Negative values get
// no unit.
TEST(DumpShare, ExpiryTexts) {
  const struct {
    double remaining;
    const char* text;
  } cases[] = {
      {25 * 3600 + 10.5, "90010s (1 days)"},
      {2 * 3600 + 1, "7201s (2 hours)"},
      {3600, "3600s"},
      {59, "59s"},
      {-30, "-30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(expiry_text(1000000 + c.remaining, 1000000), c.text);
}

// --- dump-cap ---------------------------------------------------------------------------

TEST(DumpCap, EveryCapKindAgainstItsGoldenText) {
  // The SDMF and MDMF caps are made from the same key and fingerprint, so the read key and storage
  // index taken from the SDMF cap serve as expected values for both.
  const Bytes key = filled(16, 0x01), ueb = filled(32, 0x02), fingerprint = filled(32, 0x03);
  auto chk = std::make_shared<CHKFileURI>(key, ueb, 3, 10, 1234);
  auto ssk = std::make_shared<WriteableSSKFileURI>(key, fingerprint);
  auto mdmf = std::make_shared<WriteableMDMFFileURI>(key, fingerprint);
  const std::string si_chk = to_text(storage::si_b2a(chk->storage_index()));
  const std::string si_ssk = to_text(storage::si_b2a(ssk->storage_index()));
  const std::string chk_lines = " UEB hash: " + b32(ueb) + "\n size: 1234\n k/N: 3/10\n";
  const std::string chk_body =
      " key: " + b32(key) + "\n" + chk_lines + " storage index: " + si_chk + "\n";
  const std::string verify_body = chk_lines + " storage index: " + si_chk + "\n";
  // This body ends in an empty line, unlike the read-only and verifier bodies. The blank line is
  // part of the output under test.
  const std::string write_body = " writekey: " + b32(key) + "\n readkey: " + b32(ssk->readkey()) +
                                 "\n storage index: " + si_ssk +
                                 "\n fingerprint: " + b32(fingerprint) + "\n\n";
  const std::string read_body = " readkey: " + b32(ssk->readkey()) + "\n storage index: " + si_ssk +
                                "\n fingerprint: " + b32(fingerprint) + "\n";
  const std::string verifier_body =
      " storage index: " + si_ssk + "\n fingerprint: " + b32(fingerprint) + "\n";
  struct Case {
    std::string cap;
    std::string expected;
  };
  auto text = [](const auto& cap) { return to_text(cap->to_string()); };
  // Turns a file cap into the matching directory cap. The directory verifier caps below are
  // spelled by hand instead: substr drops "URI:CHK-Verifier:" or "URI:SSK-Verifier:", 17
  // characters, or "URI:MDMF-Verifier:", 18, and a directory prefix takes its place.
  auto dir = [&](const std::shared_ptr<const IURI>& file) { return text(wrap_dirnode_cap(file)); };
  // A directory's heading does not tell SDMF from MDMF, so both give the same text. A literal
  // directory and an unknown kind are reported as "unknown cap type", and still with status 0.
  const std::vector<Case> cases = {
      {text(chk), "CHK File:\n" + chk_body},
      {text(chk->verify_cap()), "CHK Verifier URI:\n" + verify_body},
      {"URI:LIT:nbswy3dp", "Literal File URI:\n data: 'hello'\n"},
      {text(ssk), "SDMF Writeable URI:\n" + write_body},
      {text(ssk->readonly_cap()), "SDMF Read-only URI:\n" + read_body},
      {text(ssk->verify_cap()), "SDMF Verifier URI:\n" + verifier_body},
      {text(mdmf), "MDMF Writeable URI:\n" + write_body},
      {text(mdmf->readonly_cap()), "MDMF Read-only URI:\n" + read_body},
      {text(mdmf->verify_cap()), "MDMF Verifier URI:\n" + verifier_body},
      {dir(chk), "CHK Directory URI:\n" + chk_body},
      {"URI:DIR2-CHK-Verifier:" + text(chk->verify_cap()).substr(17),
       "CHK Directory Verifier URI:\n" + verify_body},
      {dir(ssk), "Directory Writeable URI:\n" + write_body},
      {dir(mdmf), "Directory Writeable URI:\n" + write_body},
      {dir(ssk->readonly_cap()), "Directory Read-only URI:\n" + read_body},
      {dir(mdmf->readonly_cap()), "Directory Read-only URI:\n" + read_body},
      {"URI:DIR2-Verifier:" + text(ssk->verify_cap()).substr(17),
       "Directory Verifier URI:\n" + verifier_body},
      {"URI:DIR2-MDMF-Verifier:" + text(mdmf->verify_cap()).substr(18),
       "Directory Verifier URI:\n" + verifier_body},
      {"URI:DIR2-LIT:nbswy3dp", "unknown cap type\n"},
      {"URI:NOT-A-KIND:xyz", "unknown cap type\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    auto result = run_cli({"debug", "dump-cap", c.cap});
    ASSERT_EQ(result.status, 0) << result.err;
    // The command prints an empty line before the heading, added here once for all the cases.
    EXPECT_EQ(result.out, "\n" + c.expected);
  }
}

TEST(DumpCap, AGatewayUrlPrintsWhatItsCapPrints) {
  auto ssk = std::make_shared<WriteableSSKFileURI>(filled(16, 9), filled(32, 8));
  std::string cap = to_text(ssk->to_string());
  std::string encoded;
  // Only the colons are escaped, as a gateway URL carries them. The command has to decode them
  // before it can recognise the cap.
  for (char c : cap) encoded += c == ':' ? std::string("%3A") : std::string(1, c);
  auto bare = run_cli({"debug", "dump-cap", cap});
  auto url = run_cli({"debug", "dump-cap", "http://127.0.0.1:3456/uri/" + encoded});
  ASSERT_EQ(url.status, 0) << url.err;
  EXPECT_EQ(url.out, bare.out);
  // The same cap under a path other than /uri/ is refused, so the command does not simply search
  // the text for something like a cap.
  auto elsewhere = run_cli({"debug", "dump-cap", "http://127.0.0.1:3456/file/" + encoded});
  EXPECT_EQ(elsewhere.status, 1);
}

TEST(DumpCap, SecretsNeedAClientSecretAndTheLeaseSecretsANodeId) {
  tests::TempDir dir;
  auto chk = std::make_shared<CHKFileURI>(filled(16, 1), filled(32, 2), 3, 10, 1234);
  const std::string cap = to_text(chk->to_string());
  const std::string secret = b32(filled(32, 0x33));
  std::string nodeid = util::nodeid_b2a(filled(20, 0x4e));
  // b2a gives lower case, so the node id is passed in upper case to show that the option accepts
  // it that way too.
  for (char& c : nodeid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  fs::create_directories(dir / "private");
  // The newline belongs to the test: the comparison of from_dir with from_option below holds only
  // if the command strips it from the file's content.
  std::ofstream(dir / "private/secret") << secret << "\n";
  // A node id alone yields no secrets. A client secret alone yields the client and file secrets
  // but none for a lease. Both together yield the lease secrets. A directory without a secret file
  // is no error: the cap is still printed, just without secrets.
  const std::vector<Case> cases = {
      {{}, {}, {"secret"}},
      {{"-n", nodeid}, {}, {"secret"}},
      {{"-c", secret}, {" client renewal secret: ", " file cancel secret: "}, {"lease"}},
      {{"-d", dir.path(), "-n", nodeid},
       {" client renewal secret: ", " lease renewal secret: ", " lease cancel secret: "},
       {}},
      {{"-d", dir / "nowhere"}, {}, {"secret"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"debug", "dump-cap"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(cap);
    auto result = run_cli(args);
    ASSERT_EQ(result.status, 0) << result.err;
    for (const auto& s : c.present) EXPECT_NE(result.out.find(s), std::string::npos) << s;
    for (const auto& s : c.absent) EXPECT_EQ(result.out.find(s), std::string::npos) << s;
  }
  auto from_dir = run_cli({"debug", "dump-cap", "-d", dir.path(), cap});
  auto from_option = run_cli({"debug", "dump-cap", "-c", secret, cap});
  EXPECT_EQ(from_dir.out, from_option.out);
  // The client secret may be left out, but a node id that can't be decoded ends the command with
  // status 1, even when no secret is there to use it with.
  EXPECT_EQ(run_cli({"debug", "dump-cap", "-n", "not base32!", cap}).status, 1);
}

// --- catalog-shares ---------------------------------------------------------------------

TEST(CatalogShares, OrderIncomingMissingLeasesAndExpiredLeases) {
  tests::TempDir node;
  const double now = wall_clock_now();
  // Made in an order that is neither by number nor by text, so the expected 1, 2, 10 has to come
  // from the command. Sorting the names as text would give 1, 10, 2.
  for (const char* shnum : {"10", "2", "1"}) {
    write_immutable_share(share_path(node.path(), STORAGE_INDEX, shnum), now + 5000);
  }
  // In base32 this index starts with "e" and STORAGE_INDEX with "c", so its shares come after the
  // three immutable ones when directories are taken in order.
  const Bytes other = filled(16, 0x22);
  std::string leaseless = write_sdmf_share(share_path(node.path(), other, "0"), std::nullopt).path;
  // Sequence number 7 instead of the default 4 shows up as "#7" in the line and ties it to this
  // share.
  std::string expired = write_sdmf_share(share_path(node.path(), other, "1"), now - 50, 7).path;
  // A share still being uploaded lies under "incoming". It must neither be listed nor give an
  // error, which the last check of the test confirms.
  fs::create_directories(node / "storage/shares/incoming/aa/bbbb");
  std::ofstream(node / "storage/shares/incoming/aa/bbbb/0") << "partial";

  tests::TempDir not_a_node;
  // The directory without any storage comes first, so the test also shows that it adds no line and
  // does not keep the next one from being read.
  auto result = run_cli({"debug", "catalog-shares", not_a_node.path(), node.path()});
  ASSERT_EQ(result.status, 0);
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Three immutable shares and the expired one. The share without a lease gives no line but an
  // error on stderr, and neither that nor the empty directory changes the status of 0.
  ASSERT_EQ(lines.size(), 4u) << result.out;
  const std::string si = to_text(storage::si_b2a(STORAGE_INDEX));
  for (std::size_t i = 0; i < 3; ++i) {
    const char* shnum[] = {"1", "2", "10"};
    std::string path = share_path(node.path(), STORAGE_INDEX, shnum[i]);
    // Only the start and the end of each line are compared, because the time left on a lease
    // depends on the clock.
    EXPECT_TRUE(lines[i].starts_with("CHK " + si + " 2/3 20 ")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" '" + path + "'")) << lines[i];
  }
  // This line can be compared whole: a lease that ran out 50 seconds ago is given as 0 and not as
  // a negative number.
  EXPECT_EQ(lines[3], "SDMF " + to_text(storage::si_b2a(other)) +
                          " 2/3 10 #7:" + b32(filled(32, 0xa1)) + " 0 '" + expired + "'");
  EXPECT_NE(result.err.find("Error processing '" + leaseless + "'"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("incoming"), std::string::npos);
}

TEST(CatalogShares, NeedsANodeDirectory) {
  auto result = run_cli({"debug", "catalog-shares"});
  // The usage text and its message go to stdout, while the status is still 1.
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("must specify at least one node directory"), std::string::npos);
}

// --- corrupt-share ----------------------------------------------------------------------

TEST(CorruptShare, RefusesSharesWithoutBlocksInTheFileAndChangesNothing) {
  tests::TempDir dir;
  std::string empty_sdmf = share_path(dir.path(), STORAGE_INDEX, "0");
  {
    // Segment size and data length are 0, and the share below has no block bytes, so there is
    // nothing in it to corrupt. The inner scope ends the slot's life before the command opens the
    // file.
    Bytes prefix = mutable_::pack_prefix(1, filled(32, 1), filled(16, 2), 2, 3, 0, 0);
    Bytes share = mutable_::pack_share(prefix, filled(10, 3), filled(8, 4), {}, {filled(32, 5)}, {},
                                       filled(7, 6));
    auto slot = storage::create_mutable_sharefile(empty_sdmf, filled(20, 1), filled(32, 2));
    slot.writev({{0, share}}, std::nullopt);
  }
  std::string shifted = share_path(dir.path(), STORAGE_INDEX, "1");
  write_immutable_share(shifted, wall_clock_now() + 100);
  {
    // Block offsets that point past the share data.
    storage::RawFile file(shifted, storage::RawFile::Mode::kReadWrite);
    // Byte 16 of the share data holds the offset of the plaintext hash tree, where the block
    // region ends. The new value moves that end from 46 to 4096, beyond the whole file.
    file.write_at(12 + 16, Bytes{0, 0, 0x10, 0});
  }
  // An SDMF share cut inside its block: the header still claims all of it.
  std::string cut = share_path(dir.path(), STORAGE_INDEX, "2");
  write_sdmf_share(cut, wall_clock_now() + 100);
  // The block takes bytes 225 to 229 of the share, so keeping 226 leaves just one of its five
  // bytes.
  fs::resize_file(cut, 468 + 226);
  for (const auto& path : {empty_sdmf, shifted, cut}) {
    SCOPED_TRACE(path);
    // Exit status and message alone would not show a write made before the refusal, so the file is
    // compared byte for byte with what it was.
    Bytes before = util::read(path);
    auto result = run_cli({"debug", "corrupt-share", path});
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(result.err.empty());
    EXPECT_EQ(util::read(path), before);
  }
  auto directory = run_cli({"debug", "corrupt-share", dir.path()});
  EXPECT_EQ(directory.status, 1);
  EXPECT_FALSE(directory.err.empty());
}

// --- The rest of the table -------------------------------------------------------------

TEST(DebugCommand, ObsoleteCommandsAndMissingSubcommand) {
  // These names are still recognised, so they get their own message on stderr and nothing on
  // stdout, unlike the usage errors below, which print to stdout.
  for (const char* name : {"repl", "trial"}) {
    auto result = run_cli({"debug", name});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(std::string("'merva debug ") + name + "' is obsolete."))
        << result.err;
  }
  auto none = run_cli({"debug"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("must specify a subcommand"), std::string::npos);
  EXPECT_NE(none.out.find("Please run e.g. 'merva debug dump-share --help' for more details on "
                          "each\nsubcommand.\n"),
            std::string::npos)
      << none.out;
  // The top-level help only points to the debug commands, so this keeps the hint to them from
  // getting lost.
  EXPECT_NE(run_cli({"--help"}).out.find("debug subcommands: use 'merva debug' for a list."),
            std::string::npos);
}

TEST(DebugCommand, LogtoolRunsTheLogTool) {
  tests::TempDir node;
  fs::create_directories(node / "logs/incidents");
  // The content is not a valid bzip2 stream. Listing incidents must still succeed, so it can't
  // depend on unpacking the files.
  std::ofstream(node / "logs/incidents/incident-2026-01-01--00-00-00Z-abc.flog.bz2") << "x";
  auto listed = run_cli({"debug", "logtool", "incidents", node.path()});
  EXPECT_EQ(listed.status, 0) << listed.err;
}

TEST(DebugCommand, LogtoolUsageIsOurs) {
  // Used only for the general help. The error cases compare just the part up to "logtool ", since
  // a command's own usage, such as that of tail, goes on differently.
  const std::string synopsis =
      "Usage: merva [global-options] debug logtool COMMAND [logtool-options]\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases cover no command, an unknown command, a missing argument and an unknown option. For
  // the last the message is left empty, which means its wording is not checked, only that the
  // usage is shown.
  const std::vector<Case> cases{
      {{}, "must specify a logtool command"},
      {{"frobnicate"}, "Unknown command: frobnicate"},
      {{"dump"}, "Wrong number of arguments."},
      {{"tail", "--follow", "x"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"debug", "logtool"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_cli(args);
    EXPECT_EQ(r.status, 1) << r.out;
    // Everything goes to stdout, the usage first and the message last, so an empty stderr shows
    // that no other error text slipped through.
    EXPECT_EQ(r.err, "");
    if (!c.message.empty()) {
      EXPECT_TRUE(r.out.ends_with("\nmerva:  " + c.message + "\n\n")) << r.out;
    }
    EXPECT_TRUE(r.out.starts_with("Usage: merva [global-options] debug logtool ")) << r.out;
  }
  // Asking for help ends with status 0, while the same kind of usage text after a mistake ends
  // with 1.
  auto help = run_cli({"debug", "logtool", "tail", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(
      help.out.starts_with("Usage: merva [global-options] debug logtool tail [--catch-up] "
                           "(NODEDIR | FURLFILE | FURL)\n"))
      << help.out;
  EXPECT_NE(help.out.find("--catch-up"), std::string::npos);
  auto overview = run_cli({"debug", "logtool", "--help"});
  EXPECT_EQ(overview.status, 0);
  EXPECT_TRUE(overview.out.starts_with(synopsis)) << overview.out;
  for (const char* command : {"tail", "dump", "incidents"}) {
    EXPECT_NE(overview.out.find(command), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace merva::cli
