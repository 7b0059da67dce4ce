// The segment fetcher: which readers it asks and when, the per-server limit,
// replacement of corrupt, dead and overdue readers, and its failures.
#include "node/immutable/downloader/fetcher.hpp"

#include <gtest/gtest.h>

#include "node/util/eventloop.hpp"

namespace merva::immutable::downloader {
namespace {

// Carries nothing but an identity: the three names and the server id all come from one string.
// There is no storage server behind it, so fetcher tests never send anything.
class FakeServer : public IServer {
 public:
  explicit FakeServer(std::string name) : name_(std::move(name)) {}
  std::string get_nickname() const override { return name_; }
  std::string get_name() const override { return name_; }
  std::string get_longname() const override { return name_; }
  Bytes get_serverid() const override { return to_bytes(name_); }
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  std::shared_ptr<IStorageServer> get_storage_server() const override { return nullptr; }
  Bytes get_lease_seed() const override { return {}; }
  std::optional<VersionMessage> get_version() const override { return std::nullopt; }

 private:
  std::string name_;
};

// Records each segment number asked for and leaves the answer to the test, which sends it by hand
// through report, complete or die. It must be owned by a shared_ptr, because get_block calls
// shared_from_this.
class FakeShare : public IShare, public std::enable_shared_from_this<FakeShare> {
 public:
  FakeShare(ShareNumber shnum, std::shared_ptr<IServer> server, double rtt)
      : shnum_(shnum), server_(std::move(server)), rtt_(rtt) {}
  std::shared_ptr<BlockObserver> get_block(std::uint64_t segnum) override {
    asked.push_back(segnum);
    // A second request replaces the observer of the first, so report, complete and die speak to
    // the latest request. Before the first request the pointer is null and none of them may be
    // called.
    observer = std::make_shared<BlockObserver>();
    // Makes a withdrawn request visible to the test: cancelling the observer ends in
    // cancel_request, which counts it.
    observer->set_canceler(shared_from_this(), &FakeShare::cancel_request);
    return observer;
  }
  void cancel_request(BlockObserver&) { ++cancelled; }
  ShareNumber get_shnum() const override { return shnum_; }
  std::shared_ptr<IServer> get_server() const override { return server_; }
  double get_dyhb_rtt() const override { return rtt_; }
  bool is_alive() const override { return alive; }
  std::string repr() const override {
    return "Share(sh" + std::to_string(shnum_) + "-on-" + server_->get_name() + ")";
  }

  void report(std::string_view state) { observer->notify({{"state", std::string(state)}}); }
  void complete() {
    // The block is four bytes that each hold the share number, so share 2 delivers 02 02 02 02.
    observer->notify({{"state", std::string(COMPLETE)},
                      {"block", std::make_shared<const Bytes>(Bytes(4, shnum_))}});
  }
  // Sends the failure only; `alive` stays as it was. A test that wants is_alive to agree with the
  // failure has to clear the flag itself.
  void die(std::exception_ptr f) { observer->notify({{"state", std::string(DEAD)}, {"f", f}}); }

  std::vector<std::uint64_t> asked;
  std::shared_ptr<BlockObserver> observer;
  int cancelled = 0;
  bool alive = true;

 private:
  ShareNumber shnum_;
  std::shared_ptr<IServer> server_;
  double rtt_;
};

// Stands in for the owner of the fetch and keeps its outcome: a finished segment fills `processed`
// and `blocks`, a failed one fills `failure`. While the fetch runs, both `processed` and `failure`
// are empty.
class FakeNode : public IFetcherNode {
 public:
  // The second value tells whether the count is certain. It starts out false, so a fetch may begin
  // for a segment number that the count of 5 would rule out.
  std::pair<std::uint64_t, bool> get_num_segments() const override { return {numsegs, known}; }
  void want_more_shares() override { ++wanted; }
  // Looks servers up by address, so `load` must be keyed with pointers taken from servers_. A
  // server without an entry counts as idle, and the fetcher's own requests do not change these
  // figures.
  std::size_t blocks_asked_of(const IServer& server) const override {
    auto it = load.find(&server);
    return it == load.end() ? 0 : it->second;
  }
  void process_blocks(std::uint64_t segnum, Blocks b) override {
    processed = segnum;
    blocks = std::move(b);
  }
  void fetch_failed(SegmentFetcher&, std::exception_ptr f) override { failure = f; }
  const std::string& get_si_prefix() const override { return prefix; }

  std::uint64_t numsegs = 5;
  bool known = false;
  // Requests for more shares are only counted; no share arrives in response.
  int wanted = 0;
  std::map<const IServer*, std::size_t> load;  // other fetches' blocks in flight
  std::optional<std::uint64_t> processed;
  Blocks blocks;
  std::exception_ptr failure;
  std::string prefix = "aaaaaaaaaaaa";
};

class FetcherTest : public ::testing::Test {
 protected:
  // `server` is an index into servers_, which grows as needed: with s0 and s1 present, share(1, 3)
  // creates s2 and s3 and uses s3. Equal indexes give the same server object, which is what makes
  // two shares count against one server.
  std::shared_ptr<FakeShare> share(ShareNumber shnum, int server, double rtt = 0.1) {
    while (servers_.size() <= static_cast<std::size_t>(server)) {
      servers_.push_back(std::make_shared<FakeServer>("s" + std::to_string(servers_.size())));
    }
    auto s = std::make_shared<FakeShare>(shnum, servers_[server], rtt);
    return s;
  }
  // Every fetcher here needs 3 distinct blocks, the number the failure messages repeat as "need
  // 3". Tests poll the loop before they look at what was asked.
  std::shared_ptr<SegmentFetcher> fetcher(std::vector<std::shared_ptr<FakeShare>> shares,
                                          std::uint64_t segnum = 0) {
    auto f = std::make_shared<SegmentFetcher>(node_, segnum, 3);
    // A vector of FakeShare pointers does not convert to a vector of IShare pointers, so the
    // elements are copied over one by one.
    std::vector<std::shared_ptr<IShare>> list(shares.begin(), shares.end());
    f->add_shares(list);
    return f;
  }
  // Totals the requests over all shares, for tests where equal candidates leave open which of them
  // is picked.
  static int asked(const std::vector<std::shared_ptr<FakeShare>>& shares) {
    int n = 0;
    for (const auto& s : shares) n += static_cast<int>(s->asked.size());
    return n;
  }
  // Call it only once a failure is recorded: rethrowing a null exception_ptr is undefined
  // behaviour.
  std::string failure_message() {
    try {
      std::rethrow_exception(node_->failure);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Declared first and therefore destroyed last, after the servers and the node.
  util::EventLoop loop_{util::ClockKind::test};
  std::vector<std::shared_ptr<IServer>> servers_;
  std::shared_ptr<FakeNode> node_ = std::make_shared<FakeNode>();
};

TEST_F(FetcherTest, OneRequestPerServerAcrossThreeServers) {
  std::vector shares = {share(0, 0), share(1, 1), share(2, 2)};
  auto f = fetcher(shares);
  loop_.poll();
  for (auto& s : shares) EXPECT_EQ(s->asked, (std::vector<std::uint64_t>{0}));
  // Three servers with one share each cover the three blocks, so the limit never had to rise.
  EXPECT_EQ(f->max_per_server(), 1u);
  for (auto& s : shares) s->complete();
  loop_.poll();
  ASSERT_EQ(node_->processed, 0u);
  EXPECT_EQ(node_->blocks.size(), 3u);
  EXPECT_FALSE(f->running());
}

TEST_F(FetcherTest, OneServerGetsMoreRequestsOnlyWhenNothingElseIsLeft) {
  std::vector shares = {share(0, 0), share(1, 0), share(2, 0)};
  auto f = fetcher(shares);
  loop_.poll();
  EXPECT_EQ(asked(shares), 3);
  EXPECT_EQ(f->max_per_server(), 3u);
  // The limit climbs from 1 to 3, which takes two raises, and the node is asked for more shares
  // twice.
  EXPECT_EQ(node_->wanted, 2);
}

TEST_F(FetcherTest, FastestServersFirst) {
  // The slowest share comes first in the list and has the lowest number, so picking by either
  // order instead of by round trip time would ask it and fail the test.
  std::vector shares = {share(0, 0, 0.9), share(1, 1, 0.1), share(2, 2, 0.2), share(3, 3, 0.3)};
  auto f = fetcher(shares);
  loop_.poll();
  EXPECT_TRUE(shares[0]->asked.empty());
  EXPECT_EQ(asked(shares), 3);
}

TEST_F(FetcherTest, ServersBusyWithOtherSegmentsArePassedOverForIdleOnes) {
  std::vector shares = {share(0, 0, 0.1), share(1, 1, 0.2), share(2, 2, 0.3), share(3, 3, 0.4),
                        share(4, 4, 0.5)};
  // The loads are 2, 0, 1, 0, 0. Servers 1, 3 and 4 are idle and enough for three blocks, so they
  // win although server 0 answers fastest, and no further shares are wanted.
  node_->load[servers_[0].get()] = 2;
  node_->load[servers_[2].get()] = 1;
  auto f = fetcher(shares);
  loop_.poll();
  for (int i : {0, 2}) EXPECT_TRUE(shares[i]->asked.empty()) << "share " << i;
  for (int i : {1, 3, 4}) EXPECT_EQ(shares[i]->asked.size(), 1u) << "share " << i;
  EXPECT_EQ(node_->wanted, 0);
}

TEST_F(FetcherTest, WhenEveryServerIsBusyTheLeastBusyAreAskedAndMoreSharesWanted) {
  std::vector shares = {share(0, 0, 0.1), share(1, 1, 0.2), share(2, 2, 0.3), share(3, 3, 0.4)};
  // Gives loads 4, 3, 2, 1. Share 0 has the best round trip time but the busiest server, so it is
  // the one left out.
  for (std::size_t i = 0; i < shares.size(); ++i) node_->load[servers_[i].get()] = 4 - i;
  auto f = fetcher(shares);
  loop_.poll();
  EXPECT_TRUE(shares[0]->asked.empty());
  EXPECT_EQ(asked(shares), 3);
  EXPECT_GE(node_->wanted, 1);
}

TEST_F(FetcherTest, CorruptReaderIsReplacedBySameShareNumberElsewhere) {
  auto bad = share(1, 1);
  // Same share number as `bad`, on another server and slower, so it stays unused until `bad` drops
  // out.
  auto spare = share(1, 3, 0.5);
  std::vector shares = {share(0, 0), bad, share(2, 2), spare};
  auto f = fetcher(shares);
  loop_.poll();
  EXPECT_TRUE(spare->asked.empty());
  bad->report(CORRUPT);
  loop_.poll();
  EXPECT_EQ(spare->asked, (std::vector<std::uint64_t>{0}));
  // A corrupt reader is not asked a second time.
  EXPECT_EQ(bad->asked.size(), 1u);
}

TEST_F(FetcherTest, OverdueReaderIsBypassedAndItsLateAnswerStillCounts) {
  auto slow = share(1, 1);
  auto other = share(3, 3, 0.5);
  std::vector shares = {share(0, 0), slow, share(2, 2), other};
  auto f = fetcher(shares);
  loop_.poll();
  // Overdue is not a final state: the same observer can still complete, as it does below.
  slow->report(OVERDUE);
  loop_.poll();
  EXPECT_EQ(other->asked.size(), 1u);
  shares[0]->complete();
  shares[2]->complete();
  // Shares 0, 2 and 1 now make three blocks while `other` is still unanswered, so its request is
  // no longer needed.
  slow->complete();
  loop_.poll();
  ASSERT_EQ(node_->processed, 0u);
  EXPECT_EQ(other->cancelled, 1);  // its request was withdrawn
}

// A server whose read failed takes every reader on it down, asked or not:
// the spare there is passed over for a slower one elsewhere, never asked.
TEST_F(FetcherTest, AReaderAbandonedWhileACandidateIsNeverAsked) {
  auto lost = share(1, 1);
  // At 0.2 it would be preferred over the spare at 0.5 if only speed counted.
  auto spare_on_lost = share(1, 1, 0.2);
  auto spare = share(1, 3, 0.5);
  std::vector shares = {share(0, 0), lost, share(2, 2), spare_on_lost, spare};
  auto f = fetcher(shares);
  loop_.poll();
  // Both flags drop before the failure is reported, so the choice of a replacement already finds
  // the other reader on s1 dead.
  lost->alive = false;
  spare_on_lost->alive = false;
  lost->die(std::make_exception_ptr(std::runtime_error("connection lost")));
  loop_.poll();
  EXPECT_TRUE(spare_on_lost->asked.empty());
  EXPECT_EQ(spare->asked, (std::vector<std::uint64_t>{0}));
  // No candidates are left after this, yet the fetch must not fail: the three requests in flight
  // are enough to finish it.
  f->no_more_shares();
  shares[0]->complete();
  shares[2]->complete();
  spare->complete();
  loop_.poll();
  EXPECT_EQ(node_->processed, 0u);
  EXPECT_FALSE(node_->failure);
}

TEST_F(FetcherTest, RunningOutListsTheSharesInTheMessage) {
  std::vector shares = {share(0, 0), share(1, 1), share(2, 2)};
  auto f = fetcher(shares);
  f->no_more_shares();
  loop_.poll();
  shares[0]->complete();
  shares[1]->die(std::make_exception_ptr(std::runtime_error("connection lost")));
  shares[2]->report(CORRUPT);
  loop_.poll();
  // Guards the rethrow below, which needs a non-null exception.
  ASSERT_TRUE(node_->failure);
  EXPECT_THROW(std::rethrow_exception(node_->failure), NotEnoughSharesError);
  // The dead share 1 and the corrupt share 2 appear in none of the lists. The last failure is the
  // exception passed to die, although the corrupt report came after it.
  EXPECT_EQ(failure_message(),
            "ran out of shares: complete=sh0 pending= overdue= unused= need 3. Last failure: "
            "std::runtime_error: connection lost");
}

TEST_F(FetcherTest, UnusedCandidatesAppearInTheMessage) {
  // Three copies of share number 0 can yield only one distinct block, so one is asked and the
  // other two remain unused however many the fetch still needs.
  auto a = share(0, 0);
  auto b = share(0, 1, 0.5);
  auto c = share(0, 2, 0.6);
  auto f = fetcher({a, b, c});
  loop_.poll();
  a->complete();
  f->no_more_shares();
  loop_.poll();
  // The completed block is counted although no poll came between its arrival and no_more_shares.
  // No reader died, hence "None".
  EXPECT_EQ(failure_message(),
            "ran out of shares: complete=sh0 pending= overdue= unused=Share(sh0-on-s1),"
            "Share(sh0-on-s2) need 3. Last failure: None");
}

TEST_F(FetcherTest, NoReadersAtAll) {
  auto f = fetcher({});
  f->no_more_shares();
  loop_.poll();
  // Having had no reader at all is a different error from having had too few.
  EXPECT_THROW(std::rethrow_exception(node_->failure), NoSharesError);
  EXPECT_EQ(failure_message(), "no shares (need 3). Last failure: None");
}

TEST_F(FetcherTest, BadSegnumOnceTheRealCountIsKnown) {
  std::vector shares = {share(0, 0), share(1, 1), share(2, 2)};
  auto f = fetcher(shares, 7);
  loop_.poll();
  // Segment 7 lies outside 0 to 4, but that counts only once the number of segments is certain.
  // From then on one reader's report ends the whole fetch and the other requests are withdrawn.
  node_->known = true;
  shares[0]->report(BADSEGNUM);
  loop_.poll();
  EXPECT_THROW(std::rethrow_exception(node_->failure), BadSegmentNumberError);
  EXPECT_EQ(failure_message(), "segnum=7, numsegs=5");
  EXPECT_EQ(shares[1]->cancelled, 1);
}

TEST_F(FetcherTest, StopWithdrawsEveryRequest) {
  std::vector shares = {share(0, 0), share(1, 1), share(2, 2)};
  auto f = fetcher(shares);
  loop_.poll();
  f->stop();
  // Checked without a poll in between: stop cancels the requests before it returns.
  for (auto& s : shares) EXPECT_EQ(s->cancelled, 1);
  // An answer that comes after stop is dropped and leads to neither a result nor a failure.
  shares[0]->complete();
  loop_.poll();
  EXPECT_FALSE(node_->processed);
  EXPECT_FALSE(node_->failure);
}

}  // namespace
}  // namespace merva::immutable::downloader
