// The storage server: allocation with space accounting, uploads (conflicts,
// abort, idle abort), leases, mutable test-and-write, corruption advisories,
// the version record, latencies and statistics, and restarts on the same
// directory.
#include "node/storage/server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "node/core/errors.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/core/stats.hpp"
#include "node/storage/common.hpp"
#include "node/storage/crawler.hpp"
#include "node/storage/expirer.hpp"
#include "node/util/base32.hpp"
#include "node/util/time_format.hpp"
#include "tests/storage/test_util.hpp"
#include "tests/util/capture.hpp"

namespace merva::storage {
namespace {

using namespace merva::literals;
using testing::nodeid;
using testing::read_file;
using testing::secret;

namespace fs = std::filesystem;

const Bytes SI = from_hex("00112233445566778899aabbccddeeff");
const Bytes SI2 = from_hex("ffeeddccbbaa99887766554433221100");
// Seconds since the epoch. A lease expiration counted from here still fits its 32-bit field, which
// the test of the failing writer goes beyond on purpose.
constexpr double START = 1700000000;

// A directory that is missing or cannot be opened counts as 0 files, since the error_code
// overloads then give the end iterator.
std::size_t count_files(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// The server is made on first use, so a test can set the free space, move the clock or place files
// in the directory before it exists. Tests that need special options assign server_ themselves
// before they call a helper.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() { loop_.advance(START); }

  // Fills in only the options the caller left open. The free-space callback reads free_ at each
  // call, so a test can change the space under a running server. The directory is the same each
  // time, which makes a second make() a restart on the existing data.
  std::shared_ptr<StorageServer> make(StorageServerOptions options = {}) {
    if (!options.stats_provider) options.stats_provider = stats_;
    if (!options.free_space) options.free_space = [this] { return free_; };
    return std::make_shared<StorageServer>(dir_ / "storage", nodeid(0x77), std::move(options),
                                           loop_);
  }
  StorageServer& server() {
    if (!server_) server_ = make();
    return *server_;
  }
  // The second secret is derived from the first, so another value of renew acts as another client
  // with a lease of its own.
  StorageServer::AllocateResult allocate(BytesView si, std::set<std::int64_t> shnums,
                                         std::uint64_t size, std::uint8_t renew = 1) {
    return server().allocate_buckets(si, secret(renew), secret(renew + 100), shnums, size);
  }
  // A counter that was never touched is absent from the map and reads as 0.
  std::int64_t counter(const std::string& name) const {
    const Value* v = stats_->counters().find(Value(name));
    return v == nullptr ? 0 : v->as_int64();
  }
  std::string bucket(BytesView si) const {
    return dir_ / ("storage/shares/" + storage_index_to_dir(si));
  }
  std::string incoming() const { return dir_ / "storage/shares/incoming"; }

  // A mutable write of `data` at 0 to share `shnum`, with write enabler 0x44.
  bool write_slot(BytesView si, std::int64_t shnum, const Bytes& data, TestVector test = {},
                  std::optional<std::uint64_t> new_length = std::nullopt) {
    // The first half of the result says whether the tests held and the write was made; the reads
    // are left out because the read vector is empty. A new_length of 0 deletes the share.
    return server()
        .slot_testv_and_readv_and_writev(si, {secret(0x44), secret(0x45), secret(0x46)},
                                         {{shnum, {std::move(test), {{0, data}}, new_length}}}, {})
        .first;
  }

  // The loop, the directory and the statistics come before server_, so they are destroyed after
  // it.
  util::EventLoop loop_{util::ClockKind::test};
  testing::TempDir dir_;
  std::shared_ptr<StatsProvider> stats_ = std::make_shared<StatsProvider>();
  std::optional<std::uint64_t> free_ = 1u << 30;
  std::shared_ptr<StorageServer> server_;
};

TEST_F(ServerTest, CreationMakesTheTreeAndEmptiesIncoming) {
  // Written before server() builds anything: it stands for an upload that an earlier run left
  // unfinished.
  testing::write_file(incoming() + "/aa/leftover/3", "x"_b);
  server();
  EXPECT_TRUE(fs::is_directory(dir_ / "storage/shares"));
  EXPECT_TRUE(fs::is_directory(dir_ / "storage/corruption-advisories"));
  EXPECT_TRUE(fs::is_empty(incoming()));
  EXPECT_FALSE(server().have_shares());
  EXPECT_EQ(server().repr(),
            "<StorageServer " + to_text(util::b2a(nodeid(0x77))).substr(0, 8) + ">");
  EXPECT_THROW(
      std::make_shared<StorageServer>(dir_ / "s2", Bytes(19, 1), StorageServerOptions{}, loop_),
      std::invalid_argument);
}

TEST_F(ServerTest, AWriterThatCannotBeMadeLeavesNothingInIncoming) {
  // From 2^32 seconds on, a new lease's expiration does not fit its 32-bit
  // field, so adding the writer's first lease fails.
  loop_.advance(4294967296.0 - START);
  EXPECT_ANY_THROW(allocate(SI, {3}, 10));
  EXPECT_EQ(count_files(incoming()), 0u);
  // The share number is free again: a writer with a lease that fits takes it.
  const std::string home = incoming() + "/" + storage_index_to_dir(SI) + "/3";
  // Built directly because the clock still makes allocate fail. It uses the same incoming path as
  // the failed writer, so a file left there would be in its way; its lease expires at 1000, which
  // fits.
  auto writer = std::make_shared<BucketWriter>(server_, home, bucket(SI) + "/3", 10,
                                               LeaseInfo(0, secret(1), secret(2), 1000), loop_);
  EXPECT_EQ(count_files(incoming()), 1u);
  writer->abort();
  EXPECT_EQ(count_files(incoming()), 0u);
}

TEST_F(ServerTest, UploadWriteCloseRead) {
  auto result = allocate(SI, {0, 3}, 10);
  EXPECT_TRUE(result.alreadygot.empty());
  ASSERT_EQ(result.allocated.size(), 2u);
  BucketWriter& bw = *result.allocated.at(3);
  EXPECT_EQ(server().allocated_size(), 20u);
  // Ranges are half open and list what is still unwritten: {0, 10} at first, {5, 10} once bytes 0
  // to 4 are in.
  EXPECT_EQ(bw.required_ranges(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 10}}));
  EXPECT_FALSE(bw.write(0, "01234"_b));
  EXPECT_EQ(bw.required_ranges(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 10}}));
  // write returns true when it fills the last gap, false while bytes are missing.
  EXPECT_TRUE(bw.write(5, "56789"_b));
  std::vector<unsigned> closed;
  server().register_bucket_writer_close_handler([&](BucketWriter&) { closed.push_back(3); });
  bw.close();
  EXPECT_EQ(closed.size(), 1u);
  // Closing share 3 gives back its 10 promised bytes; the 10 of share 0, still open, remain.
  EXPECT_EQ(server().allocated_size(), 10u);
  // The counter takes the size of the whole file, 94 bytes, of which 10 are share data. It is
  // unchanged after the abort below, since an aborted upload adds nothing.
  EXPECT_EQ(counter("storage_server.bytes_added"), 12 + 10 + 72);
  EXPECT_EQ(counter("storage_server.write"), 2);
  EXPECT_THROW(bw.write(0, "0"_b), std::logic_error);
  EXPECT_THROW(bw.close(), std::logic_error);

  auto readers = server().get_buckets(SI);
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_EQ(readers.at(3)->read(0, 100), "0123456789"_b);
  EXPECT_EQ(readers.at(3)->read(8, 100), "89"_b);
  EXPECT_EQ(readers.at(3)->repr(),
            "<BucketReader " + to_text(util::b2a(BytesView(SI).first(8))).substr(0, 12) + " 3>");
  EXPECT_EQ(server().get_immutable_share_length(SI, 3), 10u);
  EXPECT_TRUE(server().have_shares());
  // Share 0 was the last upload of this index, so its incoming directory goes with it, while the
  // prefix directory above stays.
  result.allocated.at(0)->abort();
  EXPECT_FALSE(fs::exists(incoming() + "/" + storage_index_to_dir(SI)));
  EXPECT_TRUE(fs::exists(incoming() + "/" + storage_index_to_dir(SI).substr(0, 2)));
  EXPECT_EQ(counter("storage_server.bytes_added"), 94);
}

TEST_F(ServerTest, ConflictingAndOversizedWritesStoreNothing) {
  auto bw = allocate(SI, {0}, 10).allocated.at(0);
  bw->write(2, "abc"_b);
  EXPECT_NO_THROW(bw->write(2, "abc"_b));
  // Bytes 3 and 4 repeat "bc" as already stored, and only "de" at 5 and 6 is new. An overlap is
  // accepted as long as the bytes agree.
  EXPECT_NO_THROW(bw->write(3, "bcde"_b));
  try {
    // This covers bytes 0 to 3 and meets the stored "ab" at 2 and 3, hence the half-open range 2-4
    // in the message. Bytes 0 and 1 were free but are not written either.
    bw->write(0, "xxxx"_b);
    FAIL() << "conflicting write accepted";
  } catch (const ConflictingWriteError& e) {
    EXPECT_EQ(std::string(e.what()), "Chunk 2-4 doesn't match already written data.");
  }
  // Offset 8 plus 3 bytes ends at 11, past the allocated 10.
  EXPECT_THROW(bw->write(8, "xyz"_b), DataTooLargeError);
  bw->close();
  // The share was closed with gaps. They read as zeros, and no "x" of the refused write shows up.
  EXPECT_EQ(server().get_buckets(SI).at(0)->read(0, 10),
            (Bytes{0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
}

TEST_F(ServerTest, AllocationRespectsStoredUploadingAndPromisedSpace) {
  allocate(SI, {1}, 5).allocated.at(1)->close();
  // The result is kept in a variable so that the upload of share 2 stays open for the steps that
  // follow.
  auto second = allocate(SI, {1, 2}, 5, 9);
  EXPECT_EQ(second.alreadygot, std::set<unsigned>{1});
  EXPECT_EQ(second.allocated.size(), 1u);
  // The stored share got the second client's lease too.
  EXPECT_EQ(server().get_leases(SI).size(), 2u);
  // Share 2 is being uploaded: in neither result.
  auto third = allocate(SI, {2}, 5);
  EXPECT_TRUE(third.allocated.empty());
  EXPECT_EQ(third.alreadygot, std::set<unsigned>{1});

  free_ = 1000;
  auto big = allocate(SI2, {0}, 590);  // with share 2 of SI open: 595 promised
  ASSERT_EQ(big.allocated.size(), 1u);
  // Open uploads count against the free space although free_ itself does not change: 1000 - 595
  // leaves 405. One share of 300 fits and leaves 105, too little for the second, which is then in
  // neither result.
  auto two = allocate(SI2, {1, 2}, 300);
  EXPECT_EQ(two.allocated.size(), 1u);
  EXPECT_TRUE(two.alreadygot.empty());
}

TEST_F(ServerTest, ReadOnlyAndUnmeasurableSpace) {
  server_ = make({.readonly_storage = true});
  EXPECT_TRUE(allocate(SI, {0}, 1).allocated.empty());
  // The version record is looked up with byte-string keys, the statistics below with text keys.
  Value version = server().get_version();
  const Value& storage = version.at(Value(storage_protocol_v1()));
  EXPECT_EQ(storage.at(Value("maximum-immutable-share-size"_b)), Value(0));
  EXPECT_EQ(storage.at(Value("available-space"_b)), Value(0));
  EXPECT_EQ(version.at(Value("application-version"_b)), Value("merva-nusk/1.20.0"_b));
  ValueMap stats = server().get_stats();
  // The disk still has 2^30 bytes free; read-only mode makes the server report none of them.
  EXPECT_EQ(stats.at(Value("storage_server.disk_avail")), Value(0));
  EXPECT_EQ(stats.at(Value("storage_server.accepting_immutable_shares")), Value(0));

  free_ = std::nullopt;
  // A second server on the same directory, this time writable. When the space cannot be measured
  // it reports the largest 64-bit number, not 0, so clients are not turned away.
  auto unmeasured = make();
  Value unmeasured_version = unmeasured->get_version();
  const Value& open = unmeasured_version.at(Value(storage_protocol_v1()));
  EXPECT_EQ(open.at(Value("available-space"_b)), Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(open.at(Value("maximum-mutable-share-size"_b)), Value(69105000000000000ull));
  EXPECT_EQ(open.at(Value("fills-holes-with-zero-bytes"_b)), Value(true));
}

TEST_F(ServerTest, DiscardModeAcceptsAndDrops) {
  server_ = make({.discard_storage = true});
  auto bw = allocate(SI, {0}, 8).allocated.at(0);
  // All 8 bytes are sent, yet write does not report the share as complete, because discard mode
  // drops the data. The closed share reads back as zeros.
  EXPECT_FALSE(bw->write(0, Bytes(8, 9)));
  bw->close();
  EXPECT_EQ(server().get_buckets(SI).at(0)->read(0, 8), Bytes(8, 0));
}

TEST_F(ServerTest, IdleUploadsAbortAfter1800Seconds) {
  util::testing::Captured captured;
  auto result = allocate(SI, {0, 1}, 10);
  int closed = 0;
  server().register_bucket_writer_close_handler([&](BucketWriter&) { ++closed; });
  loop_.advance(1000);
  result.allocated.at(0)->write(0, "a"_b);  // restarts its timer
  // Share 1 has been idle since 0 and share 0 since its write at 1000. This step reaches 1799, one
  // second short of the limit for share 1.
  loop_.advance(799);
  EXPECT_EQ(closed, 0);
  loop_.advance(1);
  EXPECT_TRUE(result.allocated.at(1)->closed());
  EXPECT_FALSE(result.allocated.at(0)->closed());
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(
      captured.logged().front(),
      "storage: aborting sharefile " + result.allocated.at(1)->incominghome() + " due to timeout");
  // The clock is now at 2800, which is 1800 seconds after the write to share 0 at 1000.
  loop_.advance(1000);
  EXPECT_TRUE(result.allocated.at(0)->closed());
  EXPECT_EQ(counter("storage_server.abort"), 2);
  EXPECT_EQ(server().allocated_size(), 0u);
  EXPECT_EQ(count_files(incoming()), 0u);
  EXPECT_TRUE(server().get_buckets(SI).empty());
}

TEST_F(ServerTest, StoppingAbortsUploadsInProgress) {
  auto bw = allocate(SI, {0}, 10).allocated.at(0);
  std::vector<std::uint64_t> sizes;
  // The handler also runs for uploads that the shutdown aborts, and it can still ask the writer
  // for its size.
  server().register_bucket_writer_close_handler(
      [&](BucketWriter& w) { sizes.push_back(w.allocated_size()); });
  server().start_service();
  (void)server().stop_service();
  EXPECT_TRUE(bw->closed());
  EXPECT_EQ(sizes.size(), 1u);
  EXPECT_EQ(counter("storage_server.bytes_added"), 0);
  EXPECT_EQ(count_files(incoming()), 0u);
  // The crawlers saved their state.
  EXPECT_TRUE(fs::exists(dir_ / "storage/bucket_counter.state.json"));
  EXPECT_TRUE(fs::exists(dir_ / "storage/lease_checker.state.json"));
  EXPECT_TRUE(fs::exists(dir_ / "storage/lease_checker.history.json"));
}

TEST_F(ServerTest, LeasesOnWholeBuckets) {
  // Adding a lease where no share is held is silently accepted, while renewing one there is an
  // error.
  EXPECT_NO_THROW(server().add_lease(SI, secret(1), secret(2)));
  try {
    server().renew_lease(SI, secret(1));
    FAIL();
  } catch (const LookupError& e) {
    EXPECT_EQ(std::string(e.what()), "no such lease to renew");
  }
  // The upload and the slot write each leave one lease. Secret 7 matches neither, so add_lease
  // makes it two in both buckets.
  allocate(SI, {0}, 4).allocated.at(0)->close();
  write_slot(SI2, 0, "m"_b);
  server().add_lease(SI, secret(7), secret(8));
  server().add_lease(SI2, secret(7), secret(8));
  EXPECT_EQ(server().get_leases(SI).size(), 2u);
  EXPECT_EQ(server().get_slot_leases(SI2).size(), 2u);
  loop_.advance(100);
  server().renew_lease(SI2, secret(7));
  // Index 1 is the lease that secret 7 added. Renewal counts from the current time, not from the
  // old expiration: 100 seconds after START plus 2678400, which is 31 days.
  EXPECT_EQ(server().get_slot_leases(SI2)[1]->get_expiration_time(), START + 100 + 2678400);
  EXPECT_THROW(server().renew_lease(SI, secret(55)), LookupError);
}

TEST_F(ServerTest, OutsideInputIsRefusedBeforeAnyFileIsTouched) {
  Bytes short_si(15, 1);
  EXPECT_THROW(allocate(short_si, {0}, 1), std::invalid_argument);
  EXPECT_THROW(server().get_buckets(short_si), std::invalid_argument);
  EXPECT_THROW(server().slot_readv(short_si, {}, {}), std::invalid_argument);
  EXPECT_THROW(server().add_lease(Bytes(17, 1), secret(1), secret(2)), std::invalid_argument);
  EXPECT_THROW(server().allocate_buckets(SI, Bytes(31, 1), secret(2), {0}, 1),
               std::invalid_argument);
  // 256 is the first number above the range. 2^40 has zeros in its low 32 bits, so a check made
  // after narrowing would take it for share 0.
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{256}, std::int64_t{1} << 40}) {
    // Share 0 is valid, but the bad number beside it must refuse the whole call; the check on the
    // bucket after the loop shows that nothing was made for either.
    EXPECT_THROW(allocate(SI, {0, bad}, 1), std::invalid_argument) << bad;
    EXPECT_THROW(server().slot_readv(SI, {bad}, {}), std::invalid_argument) << bad;
    EXPECT_THROW(write_slot(SI, bad, "x"_b), std::invalid_argument) << bad;
    EXPECT_THROW(server().advise_corrupt_share("immutable"_b, SI, bad, "r"_b),
                 std::invalid_argument);
    EXPECT_THROW(server().get_mutable_share_length(SI, bad), std::invalid_argument);
  }
  EXPECT_FALSE(fs::exists(bucket(SI)));
  EXPECT_TRUE(fs::is_empty(incoming()));
}

TEST_F(ServerTest, ContainerKindsAreNotMixedUp) {
  write_slot(SI, 0, "mutable"_b);
  // Share 1 is requested and share 0 is the mutable one. The call fails all the same, because
  // allocation also opens the shares the bucket already holds.
  EXPECT_THROW(allocate(SI, {1}, 1), UnknownImmutableContainerVersionError);
  EXPECT_THROW(server().get_buckets(SI), UnknownImmutableContainerVersionError);
  allocate(SI2, {0}, 3).allocated.at(0)->close();
  EXPECT_THROW(server().slot_readv(SI2, {}, {{0, 1}}), UnknownMutableContainerVersionError);
  EXPECT_THROW(write_slot(SI2, 0, "x"_b), UnknownMutableContainerVersionError);
  EXPECT_EQ(server().get_mutable_share_length(SI, 0), 7u);
  EXPECT_THROW(server().get_mutable_share_length(SI, 1), LookupError);
}

TEST_F(ServerTest, MutableReadsAndTestedWrites) {
  // A slot that was never written gives an empty result, not an error.
  EXPECT_TRUE(server().slot_readv(SI, {}, {{0, 5}}).empty());
  EXPECT_TRUE(write_slot(SI, 0, "hello"_b, {{0, 1, "eq"_b, ""_b}}));
  EXPECT_TRUE(write_slot(SI, 1, "world"_b));
  // The empty share list means all shares, and each gets one answer per read vector. The read of
  // 10 bytes at 3 is cut to "lo".
  auto all = server().slot_readv(SI, {}, {{0, 5}, {3, 10}});
  EXPECT_EQ(all.at(0), (std::vector<Bytes>{"hello"_b, "lo"_b}));
  EXPECT_EQ(all.at(1)[0], "world"_b);
  // A requested share that is not held is left out of the result.
  EXPECT_TRUE(server().slot_readv(SI, {7}, {{0, 5}}).empty());
  EXPECT_EQ(server().enumerate_mutable_shares(SI), (std::set<unsigned>{0, 1}));

  // A failing test: false, the reads of every share, nothing written.
  Bytes before = read_file(bucket(SI) + "/0");
  auto [ok, reads] = server().slot_testv_and_readv_and_writev(
      SI, {secret(0x44), secret(9), secret(10)},
      {{0, {{{0, 5, "eq"_b, "HELLO"_b}}, {{0, "XXXXX"_b}}, std::nullopt}}}, {{0, 2}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(reads.at(0)[0], "he"_b);
  // Share 1 is named in no test or write, yet the read vector covers it too.
  EXPECT_EQ(reads.at(1)[0], "wo"_b);
  EXPECT_EQ(read_file(bucket(SI) + "/0"), before);
  // The refused call carried other lease secrets. A second lease here would mean that it changed
  // the share after all.
  EXPECT_EQ(server().get_slot_leases(SI).size(), 1u);

  // Reads see the data before the writes.
  auto [ok2, reads2] = server().slot_testv_and_readv_and_writev(
      SI, {secret(0x44), secret(0x45), secret(0x46)},
      {{0, {{{0, 5, "eq"_b, "hello"_b}}, {{0, "HELLO"_b}}, std::nullopt}}}, {{0, 5}});
  EXPECT_TRUE(ok2);
  EXPECT_EQ(reads2.at(0)[0], "hello"_b);
  EXPECT_EQ(server().slot_readv(SI, {0}, {{0, 5}}).at(0)[0], "HELLO"_b);
}

TEST_F(ServerTest, ZeroLengthWriteDeletesTheShareAndItsBucket) {
  write_slot(SI, 0, "a"_b);
  write_slot(SI, 1, "b"_b);
  // The trailing 0 is the new length. With it the share file is removed rather than kept empty.
  write_slot(SI, 0, {}, {}, 0);
  EXPECT_EQ(server().enumerate_mutable_shares(SI), std::set<unsigned>{1});
  write_slot(SI, 1, {}, {}, 0);
  // Share 1 was the last one, so the bucket directory goes too.
  EXPECT_FALSE(fs::exists(bucket(SI)));
  EXPECT_TRUE(fs::exists(fs::path(bucket(SI)).parent_path()));  // prefixes stay
  write_slot(SI2, 4, {}, {}, 0);                                // a share never held
  EXPECT_FALSE(fs::exists(bucket(SI2)));
}

TEST_F(ServerTest, RefusedTestAndWritesChangeNoShare) {
  write_slot(SI, 0, "keep"_b);
  Bytes before = read_file(bucket(SI) + "/0");
  using Vectors = std::map<std::int64_t, SlotTestAndWriteVectors>;
  StorageServer::SlotSecrets good{secret(0x44), secret(0x45), secret(0x46)};
  // Wrong write enabler.
  EXPECT_THROW(
      server().slot_testv_and_readv_and_writev(SI, {secret(0x99), secret(1), secret(2)},
                                               Vectors{{0, {{}, {{0, "x"_b}}, std::nullopt}}}, {}),
      BadWriteEnablerError);
  // An unknown operator.
  EXPECT_THROW(
      server().slot_testv_and_readv_and_writev(
          SI, good, Vectors{{0, {{{0, 1, "lt"_b, ""_b}}, {{0, "x"_b}}, std::nullopt}}}, {}),
      std::invalid_argument);
  // One share would grow too large: the other named shares are not written either.
  EXPECT_THROW(server().slot_testv_and_readv_and_writev(
                   SI, good,
                   Vectors{{0, {{}, {{0, "new"_b}}, std::nullopt}},
                           {1, {{}, {{69105000000000000ull, "z"_b}}, std::nullopt}}},
                   {}),
               DataTooLargeError);
  // Share 0's write in the last call was valid by itself, and a map visits it before share 1. It
  // stays untouched only because the sizes of all shares are checked before the first write. Share
  // 1's write starts at the largest allowed size, so a single byte is too much.
  EXPECT_EQ(read_file(bucket(SI) + "/0"), before);
  EXPECT_EQ(server().enumerate_mutable_shares(SI), std::set<unsigned>{0});
}

TEST_F(ServerTest, CorruptionAdvisories) {
  loop_.advance(1714979289 - START);  // 2024-05-06 07:08:09 UTC
  write_slot(SI, 3, "x"_b);
  // Share 4 is not held, so the claim about it produces no file.
  server().advise_corrupt_share("mutable"_b, SI, 4, "not held"_b);
  EXPECT_TRUE(fs::is_empty(dir_ / "storage/corruption-advisories"));
  util::testing::Captured captured;
  // The reason holds a newline, a byte that is not text and a backslash. They come out as \x0a,
  // \xff and a doubled backslash, so a client cannot start a line of its own in the log or in the
  // report.
  server().advise_corrupt_share("mutable"_b, SI, 3, "bad\nreport: forged\xff\\"_b);
  EXPECT_EQ(
      captured.logged(util::LogLevel::SCARY),
      std::vector<std::string>{"client claims corruption in (mutable) " + si_to_human_readable(SI) +
                               "-3: bad\\x0areport: forged\\xff\\\\"});
  // The name is made of the clock time, the storage index and the share number.
  std::string name = "2024-05-06T070809--" + si_to_human_readable(SI) + "-3";
  std::string report = to_text(read_file(dir_ / ("storage/corruption-advisories/" + name)));
  EXPECT_EQ(report,
            "report: Share Corruption\ntype: mutable\nstorage_index: " + si_to_human_readable(SI) +
                "\nshare_number: 3\n\nbad\\x0areport: forged\\xff\\\\\n\n");
  EXPECT_THROW(server().advise_corrupt_share("../x"_b, SI, 3, "r"_b), std::invalid_argument);
  // A report larger than the free space is not written.
  free_ = 10;
  // Moves the clock so that a second report would get a name of its own; under the same name, the
  // count below could not show whether one was written.
  loop_.advance(1);
  server().advise_corrupt_share("immutable"_b, SI, 3, "r"_b);
  EXPECT_EQ(count_files(dir_ / "storage/corruption-advisories"), 1u);
}

TEST_F(ServerTest, ReadersForwardCorruptionReports) {
  allocate(SI, {2}, 1).allocated.at(2)->close();
  // The reader passes the report to the server that made it, and it ends up as a file like a
  // direct one.
  server().get_buckets(SI).at(2)->advise_corrupt_share("hash mismatch"_b);
  EXPECT_EQ(count_files(dir_ / "storage/corruption-advisories"), 1u);
}

TEST_F(ServerTest, LatencyStatistics) {
  server().add_latency("get", 1.0);
  Value one = server().get_latencies().at(Value("get"));
  EXPECT_EQ(one.at(Value("samplesize")), Value(1));
  // With a single sample the mean and the percentiles are none rather than misleading numbers.
  EXPECT_TRUE(one.at(Value("mean")).is_none());
  EXPECT_TRUE(one.at(Value("50_0_percentile")).is_none());
  // Adds 2.0 to 10.0, so together with the first sample the values are 1.0 to 10.0 and their mean
  // is 55 / 10 = 5.5.
  for (int i = 1; i <= 9; ++i) server().add_latency("get", i + 1.0);
  Value ten = server().get_latencies().at(Value("get"));
  EXPECT_EQ(ten.at(Value("mean")), Value(5.5));
  // The share of the sample count is the index into the sorted values: 10% of 10 is index 1, value
  // 2.0; 50% is index 5, value 6.0; 90% is index 9, value 10.0. Ten samples are too few for the
  // 95th percentile.
  EXPECT_EQ(ten.at(Value("10_0_percentile")), Value(2.0));
  EXPECT_EQ(ten.at(Value("50_0_percentile")), Value(6.0));
  EXPECT_EQ(ten.at(Value("90_0_percentile")), Value(10.0));
  EXPECT_TRUE(ten.at(Value("95_0_percentile")).is_none());
  for (int i = 0; i < 1500; ++i) server().add_latency("get", 0.5);
  // 1510 samples were added in all, but no more than 1000 are kept.
  EXPECT_EQ(server().get_latencies().at(Value("get")).at(Value("samplesize")), Value(1000));
  ValueMap stats = server().get_stats();
  EXPECT_EQ(stats.at(Value("storage_server.latencies.get.samplesize")), Value(1000));
  EXPECT_TRUE(stats.contains(Value("storage_server.disk_total")));
  EXPECT_EQ(stats.at(Value("storage_server.accepting_immutable_shares")), Value(1));
  // The service was not started here, so there is no bucket total yet; the key is left out instead
  // of being reported as 0.
  EXPECT_FALSE(stats.contains(Value("storage_server.total_bucket_count")));
  EXPECT_TRUE(stats_->get_stats().at(Value("stats")).contains(Value("storage_server.allocated")));
}

TEST_F(ServerTest, OlderFormatCrawlerFileBlocksCreation) {
  // The current state files end in .json; one without that ending stops the constructor. It is
  // removed again before the next step, so that each file is tested alone.
  testing::write_file(dir_ / "storage/bucket_counter.state", "\x80\x02}q\x00."_b);
  EXPECT_THROW(make(), MigratePickleFileError);
  fs::remove(dir_ / "storage/bucket_counter.state");
  testing::write_file(dir_ / "storage/lease_checker.history", "x"_b);
  EXPECT_THROW(make(), MigratePickleFileError);
  fs::remove(dir_ / "storage/lease_checker.history");
  EXPECT_THROW(make({.expiration_mode = "sometimes"}), std::invalid_argument);
  // The servers that failed to start left nothing registered behind.
  EXPECT_NO_THROW(stats_->get_stats());
  EXPECT_NO_THROW(make());
}

TEST_F(ServerTest, RestartOnTheSameDirectoryKeepsClosedShares) {
  auto result = allocate(SI, {0, 1}, 6);
  result.allocated.at(0)->write(0, "stored"_b);
  result.allocated.at(0)->close();
  result.allocated.at(1)->write(0, "halfwa"_b);  // never closed
  // Both the server and the open writer are let go before make() opens the directory again.
  server_.reset();
  result = {};
  server_ = make();
  EXPECT_TRUE(fs::is_empty(incoming()));
  auto readers = server().get_buckets(SI);
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_EQ(readers.at(0)->read(0, 6), "stored"_b);
  // The half-written share 1 is gone, so its number can be allocated anew.
  EXPECT_EQ(allocate(SI, {1}, 6).allocated.size(), 1u);
}

TEST_F(ServerTest, KilledProcessLeavesClosedSharesReadable) {
  // The child reports through this pipe that its writes are done, so the kill cannot come too
  // early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit or the signal, so it never returns into the test framework
  // and never runs the destructors of the fixture it copied.
  if (child == 0) {
    ::close(ready[0]);
    {
      // A loop and a server of its own, so the child shares nothing but the directory with the
      // parent.
      util::EventLoop loop(util::ClockKind::test);
      auto server = std::make_shared<StorageServer>(dir_ / "storage", nodeid(1),
                                                    StorageServerOptions{}, loop);
      auto result = server->allocate_buckets(SI, secret(1), secret(2), {0, 1}, 5);
      result.allocated.at(0)->write(0, "bytes"_b);
      result.allocated.at(0)->close();
      result.allocated.at(1)->write(0, "lost!"_b);
      char done = 'y';
      if (::write(ready[1], &done, 1) != 1) ::_exit(1);
      ::pause();  // killed here, with an upload open
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char done = 0;
  // Blocks until the child has closed share 0 and written share 1. The parent has closed its own
  // write end, so if the child dies early the read returns 0 and the test fails instead of
  // hanging.
  ASSERT_EQ(::read(ready[0], &done, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, so that two servers never work on the directory at once.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Confirms that the signal ended the child, not a normal exit that could have cleaned up.
  ASSERT_TRUE(WIFSIGNALED(status));

  // The new server has another node id than the child's, and still takes over the closed share.
  server_ = make();
  EXPECT_TRUE(fs::is_empty(incoming()));
  auto readers = server().get_buckets(SI);
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_EQ(readers.at(0)->read(0, 5), "bytes"_b);
}

}  // namespace
}  // namespace merva::storage
