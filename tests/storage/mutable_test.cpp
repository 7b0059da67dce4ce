// The mutable share container: exact bytes, growth of the data area and the
// extra-lease block, test vectors, write enablers and lease slots.
#include "node/storage/mutable.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "node/core/errors.hpp"
#include "node/storage/bigendian.hpp"
#include "node/storage/common.hpp"
#include "node/storage/storage_format.hpp"
#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"
#include "tests/storage/test_util.hpp"

namespace merva::storage {
namespace {

using namespace merva::literals;
using testing::BLAKE_11;
using testing::BLAKE_22;
using testing::nodeid;
using testing::read_file;
using testing::secret;

// Exercises MutableShareFile on real files and checks the offsets it keeps. The layout is a
// 100-byte header, four lease slots of 92 bytes, the data from offset 468, then a block with a
// 4-byte count and further leases. Growing data pushes that block towards the end, so writes and
// leases depend on each other: a write may have to move leases, and must not lose them if it fails
// halfway. Tests go through make, then writev, readv and the lease calls, and look at the raw
// bytes where position matters.
LeaseInfo lease(std::uint8_t renew, std::uint8_t cancel, double expires = 1000,
                std::uint8_t node = 0xaa) {
  return LeaseInfo(1, secret(renew), secret(cancel), expires, nodeid(node));
}

class MutableTest : public ::testing::Test {
 protected:
  // The share is created with the given schema but returned from a second object opened by path
  // alone, so its version has to be read from the file.
  MutableShareFile make(const MutableSchema& schema = NEWEST_MUTABLE_SCHEMA) {
    MutableShareFile share(path(), schema);
    share.create(nodeid(0xaa), secret(0xbb));
    return MutableShareFile(path());
  }
  std::string path() const { return dir_ / "share"; }
  std::uint64_t file_size() const { return std::filesystem::file_size(path()); }
  testing::TempDir dir_;
};

TEST(MutableMagic, VersionTwoTailIsTheTaggedHashOfItsText) {
  BytesView text(format::MUTABLE_MAGIC_V2.data(), format::MUTABLE_MAGIC_TEXT_SIZE);
  EXPECT_EQ(to_text(text), "Merva mutable container v2\n");
  // The magic is 32 bytes: 27 of text, then the first 5 bytes of a tagged hash over that text.
  EXPECT_EQ(util::tagged_hash(format::MUTABLE_MAGIC_TAG, text, 5),
            Bytes(format::MUTABLE_MAGIC_V2.begin() + 27, format::MUTABLE_MAGIC_V2.end()));
  EXPECT_NE(format::MUTABLE_MAGIC_V1, format::MUTABLE_MAGIC_V2);
}

TEST_F(MutableTest, ContainerBytesAreExact) {
  MutableShareFile share = make();
  // Magic 32 + node id 20 + write enabler 32 + data length 8 + extra-lease offset 8 = 100; four
  // slots of 92 make 468, and the empty extra block adds its 4-byte count.
  EXPECT_EQ(file_size(), 472u);
  share.writev({{0, "hello"_b}}, std::nullopt);
  share.add_lease(std::nullopt, LeaseInfo(1, secret(0x11), secret(0x22), 0x01020304, nodeid(0xaa)));
  std::string magic = to_hex(BytesView(format::MUTABLE_MAGIC_V2));
  // The extra-lease offset 1d9 is 473, that is 468 plus the 5 bytes of data. The three unused
  // slots are zeros, and the count of extra leases stays 0 because the one lease fits in the
  // header.
  EXPECT_EQ(to_hex(read_file(path())), magic + to_hex(nodeid(0xaa)) + to_hex(secret(0xbb)) +
                                           "0000000000000005" + "00000000000001d9" +
                                           "00000001"
                                           "01020304" +
                                           BLAKE_11 + BLAKE_22 + to_hex(nodeid(0xaa)) +
                                           to_hex(Bytes(3 * 92, 0)) + to_hex("hello"_b) +
                                           "00000000");
}

TEST_F(MutableTest, NewContainerAndItsVersion) {
  MutableShareFile share = make(MUTABLE_SCHEMA_V1);
  EXPECT_EQ(file_size(), 472u);
  EXPECT_EQ(share.read_data_length(), 0u);
  EXPECT_EQ(share.read_extra_lease_offset(), 468u);
  EXPECT_EQ(MutableShareFile(path()).schema().version, 1u);
  // The pair comes back with the write enabler first, the reverse of the order create takes them
  // in.
  EXPECT_EQ(share.read_write_enabler_and_nodeid(), std::make_pair(secret(0xbb), nodeid(0xaa)));
  // An existing share is not overwritten, even through the object that already has it open.
  EXPECT_THROW(share.create(nodeid(1), secret(1)), std::system_error);
}

TEST_F(MutableTest, WritesGrowTheDataAndMoveTheExtraLeases) {
  MutableShareFile share = make();
  share.writev({{0, Bytes(10, 7)}}, std::nullopt);
  EXPECT_EQ(share.read_data_length(), 10u);
  // 468 + 10 = 478 for the block, and its 4-byte count ends the file at 482.
  EXPECT_EQ(share.read_extra_lease_offset(), 478u);
  EXPECT_EQ(file_size(), 482u);
  EXPECT_EQ(share.read_num_extra_leases(), 0u);
}

TEST_F(MutableTest, GapsReadAsZeroEvenOverOldData) {
  MutableShareFile share = make();
  share.writev({{100, "abcde"_b}}, std::nullopt);
  EXPECT_EQ(share.read_data_length(), 105u);
  EXPECT_EQ(share.readv({{0, 100}})[0], Bytes(100, 0));
  // Cut the data, then write past the cut: the old bytes must not reappear.
  share.writev({{0, "0123456789"_b}}, 2);
  share.writev({{8, "Z"_b}}, std::nullopt);
  // The length was cut to 2, so bytes 2 to 7 are a gap and must read as zeros, not as the old
  // 234567; the Z at offset 8 makes the length 9.
  EXPECT_EQ(share.readv({{0, 100}})[0], "01\0\0\0\0\0\0Z"_b);
}

TEST_F(MutableTest, NewLengthOnlyShrinks) {
  MutableShareFile share = make();
  share.writev({{0, Bytes(10, 7)}}, std::nullopt);
  share.writev({}, 4);
  EXPECT_EQ(share.read_data_length(), 4u);
  // Cutting the data changes the length field alone: the lease block stays at 478 and is not moved
  // back.
  EXPECT_EQ(share.read_extra_lease_offset(), 478u);
  EXPECT_EQ(share.readv({{0, 10}})[0].size(), 4u);
  // A new length above the present 4 is ignored, so it cannot be used to extend the data.
  share.writev({}, 8);
  EXPECT_EQ(share.read_data_length(), 4u);
  // Reads are clipped at length 4: two bytes remain from offset 2, none from 4, and the huge
  // offset must not wrap around into the data.
  EXPECT_EQ(share.readv({{2, 10}, {4, 1}, {~std::uint64_t{0}, 5}}),
            (std::vector<Bytes>{Bytes(2, 7), Bytes{}, Bytes{}}));
}

TEST_F(MutableTest, GrowthPastTheMaximumFails) {
  MutableShareFile share = make();
  const std::uint64_t max = format::MAX_MUTABLE_SHARE_SIZE;
  // The second pair would end at max + 1. Pairs are applied in order and not as one unit, so the
  // first is already on disk when this throws.
  EXPECT_THROW(share.writev({{0, "a"_b}, {max, "b"_b}}, std::nullopt), DataTooLargeError);
  EXPECT_EQ(share.readv({{0, 1}})[0], "a"_b);  // earlier pairs stay written
  // The end of this write wraps around to 0, so a check on the plain sum would let it pass.
  EXPECT_THROW(share.writev({{~std::uint64_t{0}, "b"_b}}, std::nullopt), DataTooLargeError);
}

TEST_F(MutableTest, ExtraLeaseSlotsAndTheirReuse) {
  MutableShareFile share = make();
  // The first four leases go into header slots that already exist, so they succeed with no space
  // available.
  for (std::uint8_t i = 1; i <= 4; ++i) share.add_lease(0, lease(i, i));
  // The fifth needs a new 92-byte slot in the extra block, and 91 is one short.
  EXPECT_THROW(share.add_lease(91, lease(5, 5)), NoSpace);
  share.add_lease(92, lease(5, 5));
  EXPECT_EQ(share.read_num_extra_leases(), 1u);
  // No data was written, so the extra block and its count still begin at 468.
  EXPECT_EQ(be::get_u32(read_file(path()).data() + 468), 1u);
  // Cancelling one of several leases empties its slot but frees no bytes, as the file keeps its
  // size.
  EXPECT_EQ(share.cancel_lease(CancelSecret(secret(2))), 0u);
  share.add_lease(0, lease(6, 6));  // reuses slot 1 without a space check
  auto slots = share.enumerate_leases();
  ASSERT_EQ(slots.size(), 5u);
  // Slots are numbered from 0 through the header and on into the extra block, so slot 4 is the
  // first extra one.
  EXPECT_EQ(slots[1].first, 1u);
  EXPECT_TRUE(slots[1].second->is_renew_secret(secret(6)));
  EXPECT_EQ(slots[4].first, 4u);
  // A record starts with its owner number and an unused slot is all zeros, so owner 0 would look
  // like an empty slot.
  EXPECT_THROW(share.add_lease(0, LeaseInfo(0, secret(1), secret(1), 0, nodeid(1))),
               std::invalid_argument);
}

TEST_F(MutableTest, GrowingMovesAndZeroesTheExtraLeaseBlock) {
  MutableShareFile share = make();
  for (std::uint8_t i = 1; i <= 5; ++i) share.add_lease(std::nullopt, lease(i, i));
  Bytes before = read_file(path());
  // The block is 96 bytes here, the count and one 92-byte lease, from 468 to 564.
  Bytes old_block(before.begin() + 468, before.begin() + 564);
  share.writev({{0, Bytes(200, 9)}}, std::nullopt);
  // 468 + 200 = 668. The data now covers the place where the block was, so the move has to be
  // complete before the old copy is given up.
  EXPECT_EQ(share.read_extra_lease_offset(), 668u);
  Bytes file = read_file(path());
  EXPECT_EQ(Bytes(file.begin() + 668, file.begin() + 764), old_block);
  EXPECT_EQ(share.readv({{0, 200}})[0], Bytes(200, 9));
  EXPECT_EQ(share.get_leases().size(), 5u);
  EXPECT_TRUE(share.get_leases()[4]->is_renew_secret(secret(5)));
}

// A file size limit stands for a full disk: the write that crosses it is
// cut short and fails. Whatever write fails, the five leases (one in the
// extra block) stay readable.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ is needed because its default action ends the process; when it is ignored,
  // the write fails with an error instead. The limit holds for every file this process writes, so
  // keep the object's scope small.
  explicit FileSizeLimit(std::uint64_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // Only the soft limit is lowered. An unprivileged process cannot raise a lowered hard limit
    // again, and the destructor has to restore the old value.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

TEST_F(MutableTest, AFailedWriteLosesNoLease) {
  struct Case {
    const char* what;
    std::uint64_t room;  // bytes the file may grow by
    std::function<void(MutableShareFile&)> write;
  };
  // The file is 564 bytes before each write. A new slot needs 92 more with 50 allowed, and the
  // long move 200 with 150 allowed. The short move ends only 2 bytes longer, yet must fail with 40
  // to spare: the old and new places of the block overlap, and the move takes more room on the way
  // than in the end.
  const std::vector<Case> cases = {
      {"a new extra slot", 50, [](auto& s) { s.add_lease(std::nullopt, lease(6, 6)); }},
      {"a moved lease block", 150,
       [](auto& s) {
         s.writev({{0, Bytes(200, 9)}}, std::nullopt);
       }},
      {"a short move", 40,
       [](auto& s) {
         s.writev({{0, Bytes(2, 9)}}, std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // create refuses an existing file, so the share of the previous case has to go first; in the
    // first pass there is nothing to remove.
    std::filesystem::remove(path());
    MutableShareFile share = make();
    for (std::uint8_t i = 1; i <= 5; ++i) share.add_lease(std::nullopt, lease(i, i));
    {
      // The scope ends before the checks below, since adding a lease there must be able to grow
      // the file again.
      FileSizeLimit limit(file_size() + c.room);
      EXPECT_THROW(c.write(share), std::system_error);
    }
    const auto leases = share.get_leases();
    ASSERT_EQ(leases.size(), 5u);
    EXPECT_TRUE(leases[4]->is_renew_secret(secret(5)));
    share.add_lease(std::nullopt, lease(7, 7));  // and later lease operations work
    EXPECT_EQ(share.get_leases().size(), 6u);
  }
}

TEST_F(MutableTest, AShortMoveOfTheLeaseBlockKeepsTheLayout) {
  MutableShareFile share = make();
  for (std::uint8_t i = 1; i <= 5; ++i) share.add_lease(std::nullopt, lease(i, i));
  share.writev({{0, Bytes(2, 9)}}, std::nullopt);
  EXPECT_EQ(share.read_extra_lease_offset(), 470u);
  // The block moves by 2 bytes, less than its own size of 96, and nothing of the larger space used
  // during the move may remain: 470 + 4 + 92 = 566.
  EXPECT_EQ(file_size(), 470u + 4 + 92);
  EXPECT_EQ(share.readv({{0, 10}})[0], Bytes(2, 9));
  EXPECT_EQ(share.get_leases().size(), 5u);
  EXPECT_TRUE(share.get_leases()[4]->is_renew_secret(secret(5)));
}

TEST_F(MutableTest, CancellingTheLastLeaseDeletesTheShare) {
  MutableShareFile share = make();
  share.add_lease(0, lease(1, 1));
  share.add_lease(0, lease(2, 2, 1000, 0xcc));
  try {
    share.cancel_lease(CancelSecret(secret(9)));
    FAIL();
  } catch (const LookupError& e) {
    // The message lists the node id of each lease, so the second one was added with a different
    // node.
    EXPECT_EQ(std::string(e.what()),
              "Unable to cancel non-existent lease. I have leases accepted by nodeids: '" +
                  to_text(util::b2a(nodeid(0xaa))) + "','" + to_text(util::b2a(nodeid(0xcc))) +
                  "' .");
  }
  EXPECT_EQ(share.cancel_lease(CancelSecret(secret(1))), 0u);
  std::uint64_t size = file_size();
  // Removing the last lease deletes the file, so the whole size counts as freed, where the cancel
  // before it freed 0.
  EXPECT_EQ(share.cancel_lease(share.get_leases()[0]->cancel_secret()), size);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(MutableTest, RenewAndAddOrRenew) {
  MutableShareFile share = make();
  share.add_or_renew_lease(0, lease(1, 1, 1000));
  share.add_or_renew_lease(0, lease(1, 1, 3000));
  // The same renew secret means renewal, not a second lease, and 2000 is ignored because 3000 is
  // later.
  share.add_or_renew_lease(0, lease(1, 1, 2000));
  ASSERT_EQ(share.get_leases().size(), 1u);
  EXPECT_EQ(share.get_leases()[0]->get_expiration_time(), 3000);
  EXPECT_THROW(share.renew_lease(secret(7), 9000), LookupError);
}

TEST_F(MutableTest, VersionOneKeepsClearSecrets) {
  MutableShareFile share = make(MUTABLE_SCHEMA_V1);
  share.add_lease(0, lease(0x11, 0x22));
  Bytes file = read_file(path());
  // The first slot starts at 100; owner number and time take 8 bytes, so the renew secret lies at
  // 108 to 140.
  EXPECT_EQ(Bytes(file.begin() + 108, file.begin() + 140), secret(0x11));
  EXPECT_EQ(share.get_leases()[0]->present_renew_secret(), to_text(util::b2a(secret(0x11))));
}

TEST_F(MutableTest, WriteEnablerMustMatch) {
  MutableShareFile share = make();
  EXPECT_NO_THROW(share.check_write_enabler(secret(0xbb), "si"));
  try {
    share.check_write_enabler(secret(0xbc), "si");
    FAIL();
  } catch (const BadWriteEnablerError& e) {
    // The error names the node that recorded the enabler and gives away neither of the two
    // secrets.
    EXPECT_EQ(std::string(e.what()), "The write enabler was recorded by nodeid '" +
                                         to_text(util::b2a(nodeid(0xaa))) + "'.");
  }
}

TEST_F(MutableTest, TestVectorsTable) {
  MutableShareFile empty = make();
  // A test is offset, length, operator and expected bytes, and all tests of a vector must match.
  // In the fourth row "el" matches the data but "x" does not, so the vector fails. Reading at or
  // past the end gives empty bytes, which is why the fifth row holds everywhere.
  struct Case {
    TestVector testv;
    bool on_empty, on_data, on_absent;
  } cases[] = {
      {{{0, 1, "eq"_b, ""_b}}, true, false, true},
      {{{0, 5, "eq"_b, "hello"_b}}, false, true, false},
      {{{0, 10, "eq"_b, "hello"_b}}, false, true, false},  // cut at the data length
      {{{1, 2, "eq"_b, "el"_b}, {0, 1, "eq"_b, "x"_b}}, false, false, false},
      {{{5, 3, "eq"_b, ""_b}}, true, true, true},
      {{}, true, true, true},
  };
  std::string data_path = dir_ / "data";
  MutableShareFile data(data_path);
  data.create(nodeid(1), secret(1));
  data.writev({{0, "hello"_b}}, std::nullopt);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(empty.check_testv(cases[i].testv), cases[i].on_empty) << i;
    EXPECT_EQ(data.check_testv(cases[i].testv), cases[i].on_data) << i;
    // An absent share answers like one without data, so the first and third columns agree in each
    // row.
    EXPECT_EQ(EmptyShare().check_testv(cases[i].testv), cases[i].on_absent) << i;
  }
  // Operators other than "eq" are an error and not a failed test, even where there is no share to
  // compare with.
  TestVector bad = {{0, 1, "lt"_b, ""_b}};
  EXPECT_THROW(data.check_testv(bad), std::invalid_argument);
  EXPECT_THROW(EmptyShare().check_testv(bad), std::invalid_argument);
  EXPECT_THROW(check_test_operators(bad), std::invalid_argument);
}

TEST_F(MutableTest, CorruptHeadersAreRefused) {
  Bytes file(format::MUTABLE_MAGIC_V2.begin(), format::MUTABLE_MAGIC_V2.end());
  file.resize(472, 0);
  be::put_u64(file.data() + 92, 100);  // extra-lease offset inside the header
  testing::write_file(path(), file);
  // Opening succeeds because the magic is valid; the bad offset shows up only when data or leases
  // are read. A sound offset is never below 468, where the data begins.
  MutableShareFile share(path());
  EXPECT_THROW(share.readv({{0, 1}}), CorruptShareError);
  EXPECT_THROW(share.get_leases(), CorruptShareError);
}

}  // namespace
}  // namespace merva::storage
