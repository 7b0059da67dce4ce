// The immutable checker over real storage servers in this process: share
// counts and summaries, verify mode against damaged shares, add-lease and
// its failures, the per-server deadlines (on the test clock), share numbers
// a server must not be believed, and the UEB checks of the verifier.
#include "node/immutable/checker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "node/core/uri_extension.hpp"
#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"
#include "tests/immutable/checker_support.hpp"
#include "tests/immutable/local_grid.hpp"

namespace merva::immutable {
namespace {

using namespace checker_testing;
using testing::LocalGrid;

// Each test gets its own fixture, and so its own ten servers and freshly uploaded file: damage
// done to share files on disk in one test cannot reach another. Tests that only need a result call
// check(); those that move the clock or look at the Deferred itself call start().
class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override { file = upload_file(loop, grid.broker, holder, pattern(20000)); }

  // A fresh copy of the broker's list, so a test may wrap, replace or append servers without
  // changing the grid that locate() searches.
  std::vector<std::shared_ptr<IServer>> servers() {
    return {grid.broker->servers.begin(), grid.broker->servers.end()};
  }

  // Returns as soon as the check has begun and leaves running the loop to the caller, which is
  // what lets the deadline tests look at the Deferred just before and just after a timeout.
  // Without `sh` the uploader's own secrets are used, and that matters for leases.
  Deferred<std::shared_ptr<const CheckResults>> start(
      std::vector<std::shared_ptr<IServer>> list, bool verify = false, bool add_lease = false,
      std::shared_ptr<client::SecretHolder> sh = nullptr) {
    auto checker = std::make_shared<Checker>(file.verifycap, std::move(list), verify, add_lease,
                                             sh ? sh : holder, std::make_shared<Monitor>(), &loop);
    return checker->start();
  }
  std::shared_ptr<const CheckResults> check(std::vector<std::shared_ptr<IServer>> list,
                                            bool verify = false, bool add_lease = false,
                                            std::shared_ptr<client::SecretHolder> sh = nullptr) {
    auto d = start(std::move(list), verify, add_lease, std::move(sh));
    loop.run_until(d);
    return d.value();
  }

  // The server index and file of a share.
  std::pair<std::size_t, std::filesystem::path> locate(ShareNumber shnum) {
    // Servers are searched in broker order and the first holder wins, so for a share stored twice
    // this gives the lower index. A share that has been removed throws, so a path must be fetched
    // before its file is deleted.
    for (std::size_t i = 0; i < grid.broker->servers.size(); ++i) {
      for (const auto& [n, path] : grid.server(i).storage().get_shares(si())) {
        if (n == shnum) return {i, path};
      }
    }
    throw std::logic_error("share " + std::to_string(shnum) + " is nowhere");
  }
  std::filesystem::path path_of(ShareNumber shnum) { return locate(shnum).second; }
  const Bytes& si() const { return file.verifycap->storage_index(); }

  // Server i wrapped so that it misbehaves.
  std::shared_ptr<FaultyServer> faulty(std::size_t i, std::vector<std::shared_ptr<IServer>>& list) {
    // The wrapper replaces entry i of the caller's list only; the grid's server stays as it was.
    // Set the faults on the returned server before the check starts. Its name, "faulty", is what
    // the report lines are matched against.
    auto server = std::make_shared<FaultyServer>("faulty", list.at(i));
    list[i] = server;
    return server;
  }

  // On the test clock, deadlines pass when a test advances the loop, not in real time. Declared
  // first, the loop is destroyed last and outlives the grid, the secrets and the file.
  util::EventLoop loop{util::ClockKind::test};
  LocalGrid grid{10};
  // The same secrets serve the upload and, by default, the checks, so an add-lease with them meets
  // the lease made at upload.
  std::shared_ptr<client::SecretHolder> holder = secrets();
  UploadedFile file;
};

TEST_F(CheckerTest, AllSharesOnDistinctServersAreHealthy) {
  // On undamaged shares both modes must give the same answers, from the counters down to the empty
  // report.
  for (bool verify : {false, true}) {
    auto r = check(servers(), verify);
    EXPECT_TRUE(r->is_healthy()) << verify;
    EXPECT_TRUE(r->is_recoverable());
    EXPECT_EQ(r->get_summary(), "Healthy");
    EXPECT_EQ(r->get_share_counter_good(), 10u);
    EXPECT_EQ(r->get_host_counter_good_shares(), 10u);
    // Ten shares spread one to a server let all ten servers be paired with different shares, hence
    // 10.
    EXPECT_EQ(r->get_happiness(), 10u);
    EXPECT_EQ(r->get_servers_responding().size(), 10u);
    EXPECT_EQ(r->get_encoding_needed(), 3u);
    EXPECT_EQ(r->get_encoding_expected(), 10u);
    EXPECT_EQ(r->get_version_counter_recoverable(), 1u);
    EXPECT_EQ(r->get_version_counter_unrecoverable(), 0u);
    EXPECT_TRUE(r->get_corrupt_shares().empty());
    EXPECT_TRUE(r->get_report().empty());
    EXPECT_EQ(r->get_storage_index(), si());
  }
}

TEST_F(CheckerTest, SevenOfTenSharesAreRecoverableButNotHealthy) {
  // The files vanish behind the servers' backs. The servers still answer, so ten respond below
  // although only seven shares are found.
  for (ShareNumber shnum : {7, 8, 9}) std::filesystem::remove(path_of(shnum));
  auto r = check(servers());
  EXPECT_FALSE(r->is_healthy());
  // Seven shares are at least the 3 needed, so the file can be read, but fewer than the 10
  // expected, so it is not healthy.
  EXPECT_TRUE(r->is_recoverable());
  EXPECT_EQ(r->get_summary(), "Not Healthy: 7 shares (enc 3-of-10)");
  EXPECT_EQ(r->get_share_counter_good(), 7u);
  EXPECT_EQ(r->get_servers_responding().size(), 10u);
  EXPECT_EQ(r->get_sharemap().size(), 7u);
}

TEST_F(CheckerTest, TooFewSharesAreUnrecoverable) {
  // Shares 0 and 1 stay, one fewer than the 3 needed, so the single version moves from the
  // recoverable to the unrecoverable counter.
  for (ShareNumber shnum = 2; shnum < 10; ++shnum) std::filesystem::remove(path_of(shnum));
  auto r = check(servers());
  EXPECT_FALSE(r->is_recoverable());
  EXPECT_EQ(r->get_version_counter_unrecoverable(), 1u);
  EXPECT_EQ(r->get_summary(), "Not Healthy: 2 shares (enc 3-of-10)");
}

TEST_F(CheckerTest, ASharePresentTwiceCountsOnce) {
  auto [from, share0] = locate(0);
  auto [to, share1] = locate(1);
  // A share's file is named by its number, so copying share 0 to "0" beside share 1 makes that
  // server hold both. The grid then has 11 share files but still 10 different shares.
  std::filesystem::copy_file(share0, share1.parent_path() / "0");
  auto r = check(servers());
  EXPECT_EQ(r->get_share_counter_good(), 10u);
  EXPECT_EQ(r->get_host_counter_good_shares(), 10u);
  // The duplicate shows up here and not in the counters: share 0 maps to two servers.
  ASSERT_EQ(r->get_sharemap().at(ShareIdentifier(ShareNumber{0})).size(), 2u);
}

TEST_F(CheckerTest, NoServersCompleteAtOnce) {
  // With nobody to ask, the Deferred must have fired by the time start() returns; the loop is
  // never run and the clock never moved.
  auto d = start({});
  ASSERT_TRUE(d.called());
  auto r = d.value();
  EXPECT_FALSE(r->is_healthy());
  EXPECT_FALSE(r->is_recoverable());
  EXPECT_EQ(r->get_share_counter_good(), 0u);
  EXPECT_TRUE(r->get_servers_responding().empty());
}

TEST_F(CheckerTest, ShareNumbersOfNOrMoreAreNotBelieved) {
  // Two real shares (unrecoverable), and a server that claims shares 10..29,
  // some of them with real share data behind them.
  for (ShareNumber shnum = 2; shnum < 10; ++shnum) std::filesystem::remove(path_of(shnum));
  auto list = servers();
  // There is no real server behind this one: the shares it claims are those put in extra_buckets.
  auto liar = std::make_shared<FaultyServer>("liar", nullptr);
  // Share 0 is one of the two left on disk, so its file can still be read after the removals
  // above.
  const Bytes real = share_data(path_of(0));
  for (ShareNumber shnum = 10; shnum < 30; ++shnum) {
    // With N = 10 the valid numbers are 0 to 9. Each false number is backed by share 0's real
    // bytes, so the number itself has to be the reason for refusal. Were they counted, 2 + 20
    // shares would make the file look recoverable.
    liar->faults->extra_buckets[shnum] = std::make_shared<MemoryBucket>(real);
  }
  list.push_back(liar);
  for (bool verify : {false, true}) {
    auto r = check(list, verify);
    EXPECT_EQ(r->get_share_counter_good(), 2u) << verify;
    EXPECT_FALSE(r->is_recoverable());
    EXPECT_FALSE(r->is_healthy());
    EXPECT_EQ(r->get_host_counter_good_shares(), 2u);
    // The impossible numbers are dropped and not listed as corrupt, and the server that sent them
    // still counts as responding: 10 + 1 = 11.
    EXPECT_TRUE(r->get_corrupt_shares().empty());
    EXPECT_EQ(r->get_servers_responding().size(), 11u);
  }
}

// --- Verify mode -----------------------------------------------------------------

TEST_F(CheckerTest, VerifyFindsEveryKindOfDamage) {
  // What verify mode should make of the damage: `good` is for bytes whose change it does not
  // notice, `incompatible` for a share version it cannot read, which is listed apart from
  // corruption.
  enum Kind { good, corrupt, incompatible };
  struct Case {
    const char* name;
    // Gives the position in the share data, worked out from the offsets of the undamaged share.
    std::function<std::uint64_t(const ShareOffsets&)> where;
    Bytes bytes;  // written there; empty: the byte is flipped
    Kind kind;
  };
  // One case for each region of the share, then header fields. The last block is hit at the byte
  // just before the plaintext hash tree, where the data ends. The length case writes 00 00 10 00,
  // a big-endian 4096, in place of the real length of the block.
  const Case cases[] = {
      {"first block", [](const ShareOffsets& o) { return o.data + 5; }, {}, corrupt},
      {"last block", [](const ShareOffsets& o) { return o.plaintext_hash_tree - 1; }, {}, corrupt},
      {"unused plaintext hash tree",
       [](const ShareOffsets& o) { return o.plaintext_hash_tree; },
       {},
       good},
      {"ciphertext hash tree",
       [](const ShareOffsets& o) { return o.crypttext_hash_tree + 70; },
       {},
       corrupt},
      {"block hash tree", [](const ShareOffsets& o) { return o.block_hashes + 40; }, {}, corrupt},
      {"share hash chain", [](const ShareOffsets& o) { return o.share_hashes + 10; }, {}, corrupt},
      {"URI extension block",
       [](const ShareOffsets& o) { return o.uri_extension + 20; },
       {},
       corrupt},
      {"URI extension length",
       [](const ShareOffsets& o) { return o.uri_extension; },
       {0, 0, 0x10, 0},
       corrupt},
      {"data offset past the end",
       [](const ShareOffsets&) { return 12; },
       {0xff, 0xff, 0xff, 0x00},
       corrupt},
      {"version 3", [](const ShareOffsets&) { return 0; }, {0, 0, 0, 3}, incompatible},
  };
  auto [server, path] = locate(4);
  const Bytes original = share_data(path);
  // Computed once from the intact share. That holds for each case because the loop restores the
  // share at its end.
  const ShareOffsets offsets = offsets_of(original);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t at = c.where(offsets);
    Bytes patch = c.bytes;
    // XOR with 0xff inverts all eight bits, so the byte is sure to change whatever it held. at()
    // throws if a case points past the end of the share.
    if (patch.empty()) patch = {static_cast<std::uint8_t>(original.at(at) ^ 0xff)};
    write_share_data(path, at, patch);

    // Check mode believes the server.
    EXPECT_EQ(check(servers())->get_share_counter_good(), 10u);
    auto r = check(servers(), true);
    // Damage costs only share 4: the other nine still count, and its server still counts as
    // responding.
    EXPECT_EQ(r->get_share_counter_good(), c.kind == good ? 10u : 9u);
    EXPECT_EQ(r->get_servers_responding().size(), 10u);
    const auto& list =
        c.kind == incompatible ? r->get_incompatible_shares() : r->get_corrupt_shares();
    if (c.kind == good) {
      EXPECT_TRUE(r->get_corrupt_shares().empty());
      EXPECT_TRUE(r->get_incompatible_shares().empty());
    } else {
      // An assertion that stops the test, since list[0] below must not be touched when the list is
      // empty.
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].shnum, 4u);
      EXPECT_EQ(list[0].storage_index, si());
      EXPECT_EQ(list[0].server->get_serverid(), grid.server(server).get_serverid());
      EXPECT_EQ(r->get_sharemap().count(ShareIdentifier(ShareNumber{4})), 0u);
      // The share must be in exactly one of the two lists, so the other one has to be empty.
      EXPECT_EQ(c.kind == incompatible ? r->get_corrupt_shares().size()
                                       : r->get_incompatible_shares().size(),
                0u);
    }
    // Writing the whole original back from offset 0 undoes the patch wherever it was, so damage
    // does not pile up from case to case.
    write_share_data(path, 0, original);
  }
}

// --- Add-lease -----------------------------------------------------------------

TEST_F(CheckerTest, AddLeaseGivesEveryShareALease) {
  // Opens the share file anew on each call, so the count is what is on disk at that moment.
  auto leases = [&](ShareNumber shnum) {
    return storage::ShareFile(path_of(shnum).string()).get_leases().size();
  };
  // Secrets that differ from the uploader's: adding a lease with them makes a second one and does
  // not renew the first.
  const auto other = std::make_shared<client::SecretHolder>(Bytes(32, 0x44), Bytes(32, 0x55));
  check(servers(), false, false, other);
  // A check without add_lease leaves just the uploader's lease, which is the baseline for the
  // counts below.
  EXPECT_EQ(leases(3), 1u);
  auto r = check(servers(), false, true, other);
  EXPECT_TRUE(r->is_healthy());
  for (ShareNumber shnum = 0; shnum < 10; ++shnum) EXPECT_EQ(leases(shnum), 2u) << shnum;
  // The uploader's own secrets renew the lease it already has.
  check(servers(), true, true);
  // Had the uploader's secrets added a lease and not renewed one, this would be 3.
  EXPECT_EQ(leases(3), 2u);
}

TEST_F(CheckerTest, FailedAddLeaseIsReported) {
  struct Case {
    LeaseFault fault;
    std::string line;  // empty: nothing reported
  };
  // The lost, remote_index and http_404 faults leave the report empty; the other remote faults and
  // the local one each give one line, with different wording for remote and local errors.
  const Case cases[] = {
      {LeaseFault::none, ""},
      {LeaseFault::lost, ""},
      {LeaseFault::remote_index, ""},
      {LeaseFault::http_404, ""},
      {LeaseFault::remote_other,
       "error in add_lease from [faulty]: remote ValueError: lease table is full"},
      {LeaseFault::http_500, "error in add_lease from [faulty]: "},
      {LeaseFault::local, "local error in add_lease to [faulty]: bad lease secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    auto list = servers();
    auto server = faulty(6, list);
    server->faults->lease = c.fault;
    auto r = check(list, false, true);
    // The call is made once and not repeated after it fails.
    EXPECT_EQ(server->faults->add_lease_calls, 1);
    // A lease call that fails promptly does not cost the server its shares: share 6's server still
    // counts as responding and the file stays healthy. One that hangs is treated differently, as
    // the deadline test shows.
    EXPECT_TRUE(r->is_healthy());
    EXPECT_EQ(r->get_servers_responding().size(), 10u);
    if (c.line.empty()) {
      EXPECT_TRUE(r->get_report().empty());
    } else {
      ASSERT_EQ(r->get_report().size(), 1u);
      // Only the start is compared, because the http_500 case leaves the rest of its message open.
      EXPECT_TRUE(r->get_report()[0].starts_with(c.line)) << r->get_report()[0];
    }
  }
}

// --- Deadlines (test clock) --------------------------------------------------------

TEST_F(CheckerTest, AServerThatNeverAnswersMissesItsDeadline) {
  struct Case {
    const char* name;
    bool verify;
    std::function<void(Faults&)> fault;
    bool lease;
  };
  // A server can fall silent at its share listing, in the middle of verify reads or at the lease
  // call. All of these must end in the same result.
  const Case cases[] = {
      {"get_buckets, check", false, [](Faults& f) { f.hang_get_buckets = true; }, false},
      {"get_buckets, verify", true, [](Faults& f) { f.hang_get_buckets = true; }, false},
      {"reads, verify", true, [](Faults& f) { f.hang_reads = true; }, false},
      {"add_lease", false, [](Faults& f) { f.lease = LeaseFault::hang; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = servers();
    auto server = faulty(2, list);
    c.fault(*server->faults);
    auto d = start(list, c.verify, c.lease);
    // The report text below puts the limit at 60 s: nothing may complete at 59.5 s, and the next
    // half second lands exactly on the deadline.
    loop.advance(SERVER_TIMEOUT - 0.5);
    EXPECT_FALSE(d.called());
    loop.advance(0.5);
    ASSERT_TRUE(d.called());
    auto r = d.value();
    EXPECT_EQ(r->get_servers_responding().size(), 9u);
    // The silent server is dropped along with its share, 10 - 1 = 9. This holds for add_lease too,
    // even though its share listing was not the call that hung.
    EXPECT_EQ(r->get_share_counter_good(), 9u);
    EXPECT_EQ(r->get_summary(), "Not Healthy: 9 shares (enc 3-of-10)");
    // Reads that were never answered say nothing about the share's content, so they must not be
    // reported as corruption.
    EXPECT_TRUE(r->get_corrupt_shares().empty());
    for (const auto& s : r->get_servers_responding()) EXPECT_NE(s->get_name(), "faulty");
    if (c.lease) {
      ASSERT_EQ(r->get_report().size(), 1u);
      EXPECT_EQ(r->get_report()[0],
                "error in add_lease from [faulty]: server faulty did not answer 'add_lease' "
                "within 60 s");
    }
    // No timer may outlive the check, neither the silent server's nor those set for the nine that
    // answered.
    EXPECT_TRUE(loop.pending_calls().empty());
  }
}

// --- The URI extension block -------------------------------------------------------

class UEBTest : public CheckerTest {
 protected:
  // Share 0 with its UEB replaced by `mutate`'s version, and a cap that
  // matches the new block unless `keep_cap`.
  void rebuild(const std::function<void(UEBData&)>& mutate, bool keep_cap = false) {
    const Bytes original = share_data(path_of(0));
    const ShareOffsets o = offsets_of(original);
    // The block is preceded by its length in four big-endian bytes: 00 00 01 2c would be 256 + 44
    // = 300. Widening each byte before the shift keeps a high first byte from overflowing an int.
    const std::uint64_t length = (std::uint64_t{original[o.uri_extension]} << 24) |
                                 (std::uint64_t{original[o.uri_extension + 1]} << 16) |
                                 (std::uint64_t{original[o.uri_extension + 2]} << 8) |
                                 original[o.uri_extension + 3];
    UEBData d = unpack_extension(BytesView(original).subspan(o.uri_extension + 4, length));
    mutate(d);
    const Bytes ueb = pack_extension(d);
    // Everything before the block is kept byte for byte, so the offsets in the header stay right
    // even if the new block has another length. assign() also discards the share built for an
    // earlier case.
    share.assign(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(o.uri_extension));
    const std::uint64_t n = ueb.size();
    append(share, Bytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    append(share, ueb);
    // Hashing the new block into the cap gets it past the hash check, so the field checks are what
    // is tested. The cap still says 3, 10 and the true size, and a mutated field contradicts
    // those. With keep_cap a changed block fails at the hash.
    cap = keep_cap ? file.verifycap
                   : std::make_shared<CHKFileVerifierURI>(si(), util::uri_extension_hash(ueb), 3,
                                                          10, file.plaintext.size());
  }
  // Call rebuild() first: until then the share is empty and the cap null. The bucket is served
  // from memory, so one poll is enough. The proxy is kept in a member so that a test can read the
  // derived values afterwards.
  Deferred<std::shared_ptr<IValidatedThingProxy>> validate() {
    auto rbp =
        std::make_shared<ReadBucketProxy>(std::make_shared<MemoryBucket>(share), nullptr, si());
    proxy = std::make_shared<ValidatedExtendedURIProxy>(rbp, cap);
    auto d = proxy->start();
    loop.poll();
    return d;
  }
  Bytes share;
  std::shared_ptr<const CHKFileVerifierURI> cap;
  std::shared_ptr<ValidatedExtendedURIProxy> proxy;
};

TEST_F(UEBTest, ValuesAreDerivedFromTheCapAndTheBlock) {
  rebuild([](UEBData&) {});
  auto d = validate();
  ASSERT_TRUE(d.succeeded());
  // 20000 bytes in 3-of-10 with segments of at most 4096 bytes.
  EXPECT_EQ(proxy->segment_size, 4098u);
  // Segments are rounded up to a multiple of 3, from 4096 to 4098, and 4098 / 3 = 1366.
  EXPECT_EQ(proxy->block_size, 1366u);
  // 20000 / 3 rounded up; the same total comes from four blocks of 1366 and a tail block of 1203.
  EXPECT_EQ(proxy->share_size, 6667u);
  // Four segments cover 16392 bytes, so a fifth, short one is needed for the remaining 3608.
  EXPECT_EQ(proxy->num_segments, 5u);
  EXPECT_EQ(proxy->tail_data_size, 20000u - 4 * 4098u);
  // The 3608 tail bytes padded to the next multiple of 3.
  EXPECT_EQ(proxy->tail_segment_size, 3609u);
  EXPECT_EQ(proxy->share_root_hash.size(), 32u);
  ASSERT_TRUE(proxy->crypttext_hash.has_value());
}

TEST_F(UEBTest, ContradictionsWithTheCapAreRefused) {
  struct Case {
    const char* name;
    std::function<void(UEBData&)> mutate;
    std::string text;  // empty: accepted
    // Set where the failure must be UnsupportedErasureCodec and not BadURIExtension.
    bool unsupported_codec = false;
  };
  const std::string size = std::to_string(20000);
  // The parameter strings read as size-needed-total, so "4098-3-10" would be consistent. The tail
  // case uses 3608, the unpadded tail, where the padded 3609 is required. num_segments may be left
  // out since it can be computed, but segment_size may not.
  const Case cases[] = {
      {"needed shares", [](UEBData& d) { d["needed_shares"] = std::uint64_t{4}; },
       "inconsistent needed shares: URI needed shares: 3, UEB needed shares: 4"},
      {"total shares", [](UEBData& d) { d["total_shares"] = std::uint64_t{11}; },
       "inconsistent total shares: URI total shares: 10, UEB total shares: 11"},
      {"size", [](UEBData& d) { d["size"] = std::uint64_t{20001}; },
       "inconsistent size: URI size: 20000, UEB size: 20001"},
      {"num_segments", [](UEBData& d) { d["num_segments"] = std::uint64_t{6}; },
       "inconsistent num_segments: size: 20000, segment_size: 4098, computed_num_segments: 5, "
       "ueb_num_segments: 6"},
      {"codec name", [](UEBData& d) { d["codec_name"] = to_bytes("zfec"); }, "zfec", true},
      {"codec params k", [](UEBData& d) { d["codec_params"] = to_bytes("4098-4-10"); },
       "inconsistent erasure code params: codec_params needed shares: 4 != 3"},
      {"codec params size", [](UEBData& d) { d["codec_params"] = to_bytes("4096-3-10"); },
       "inconsistent erasure code params: codec_params segment size: 4096 != 4098"},
      {"tail params", [](UEBData& d) { d["tail_codec_params"] = to_bytes("3608-3-10"); },
       "inconsistent erasure code params: tail_codec_params size: 3608 != 3609"},
      {"crypttext hash", [](UEBData& d) { d["crypttext_hash"] = Bytes(31, 1); },
       "crypttext_hash is required to be hashutil.CRYPTO_VAL_SIZE bytes, not 31 bytes"},
      {"plaintext hash", [](UEBData& d) { d["plaintext_hash"] = Bytes(32, 1); }, ""},
      {"missing num_segments", [](UEBData& d) { d.erase("num_segments"); }, ""},
      {"no segment size", [](UEBData& d) { d.erase("segment_size"); },
       "the URI extension block has no segment_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild(c.mutate);
    auto d = validate();
    ASSERT_TRUE(d.called());
    if (c.text.empty()) {
      EXPECT_TRUE(d.succeeded());
      continue;
    }
    ASSERT_TRUE(d.failed());
    try {
      // Rethrowing lets the handlers sort failures by type. Each checks the flag, so the right
      // text in the wrong exception still fails, and a type neither handles escapes and fails the
      // test.
      std::rethrow_exception(d.failure());
    } catch (const UnsupportedErasureCodec& e) {
      EXPECT_TRUE(c.unsupported_codec);
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const BadURIExtension& e) {
      EXPECT_FALSE(c.unsupported_codec);
      EXPECT_TRUE(std::string(e.what()).starts_with(c.text)) << e.what();
    }
  }
}

TEST_F(UEBTest, ABlockThatDoesNotHashToTheCapIsBad) {
  // The changed field contradicts the cap as well, yet the hash error must be the one reported:
  // the block's hash is checked before its fields are believed.
  rebuild([](UEBData& d) { d["needed_shares"] = std::uint64_t{4}; }, true);
  auto d = validate();
  ASSERT_TRUE(d.failed());
  try {
    std::rethrow_exception(d.failure());
  } catch (const BadURIExtensionHashValue& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("The copy of uri_extension we received from <ReadBucketProxy "))
        << text;
    // The wanted hash must be the cap's, in base32; the hash actually received is left open.
    EXPECT_NE(text.find("was bad: wanted b'" +
                        to_text(util::b2a(file.verifycap->uri_extension_hash())) + "', got b'"),
              std::string::npos)
        << text;
  }
}

TEST_F(UEBTest, AContradictingBlockFailsTheWholeCheck) {
  // The cap is rebuilt to match this block. A block that merely fails its hash marks one share
  // corrupt, as in the damage cases above; one the cap vouches for but contradicts makes the check
  // itself fail.
  rebuild([](UEBData& d) { d["needed_shares"] = std::uint64_t{4}; });
  auto server = std::make_shared<FaultyServer>("memory", nullptr);
  server->faults->extra_buckets[0] = std::make_shared<MemoryBucket>(share);
  auto checker = std::make_shared<Checker>(cap, std::vector<std::shared_ptr<IServer>>{server}, true,
                                           false, holder, std::make_shared<Monitor>(), &loop);
  auto d = checker->start();
  loop.poll();
  ASSERT_TRUE(d.failed());
  EXPECT_THROW(std::rethrow_exception(d.failure()), BadURIExtension);
  // In check mode the server is believed.
  auto believed =
      std::make_shared<Checker>(cap, std::vector<std::shared_ptr<IServer>>{server}, false, false,
                                holder, std::make_shared<Monitor>(), &loop);
  auto r = believed->start();
  loop.poll();
  ASSERT_TRUE(r.succeeded());
  // The same server and share as before: without verify the block's contradiction goes unnoticed
  // and the share is counted.
  EXPECT_EQ(r.value()->get_share_counter_good(), 1u);
}

}  // namespace
}  // namespace merva::immutable
