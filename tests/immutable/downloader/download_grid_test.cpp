// Downloads over a grid of real storage node processes on 127.0.0.1: files
// put there by the uploader service, read back through ImmutableFileNode
// over the client's StorageFarmBroker and the RPC storage protocol. Stopped
// servers are killed processes, corruption is a bit flipped in a share file
// on a node's disk, and the node's own corruption advisories are read back.
//
// Real clock; every wait is bounded by the grid's wall-clock deadline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "node/core/uri.hpp"
#include "node/immutable/filenode.hpp"
#include "node/storage/common.hpp"
#include "node/storage/immutable.hpp"
#include "tests/immutable/downloader/grid.hpp"
#include "tests/immutable/downloader/grid_upload.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::immutable::downloader {
namespace {

using tests::ProcessGrid;

struct StoredFile {
  std::shared_ptr<const CHKFileURI> cap;
  Bytes plaintext;
};

class DownloadGridTest : public ::testing::Test {
 protected:
  // k = 3, happy = 7, N = 10.
  StoredFile upload(Bytes plaintext,
                    std::uint64_t max_segment_size = DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE) {
    auto cap = testing::upload_to_grid(grid_, std::make_shared<Data>(plaintext, Bytes(32, 3)),
                                       {3, 7, 10, max_segment_size});
    return {std::move(cap), std::move(plaintext)};
  }
  std::shared_ptr<ImmutableFileNode> node(const StoredFile& file) {
    return std::make_shared<ImmutableFileNode>(file.cap, grid_.broker(), nullptr, nullptr, nullptr);
  }
  Bytes read(ImmutableFileNode& n, std::uint64_t offset = 0,
             std::optional<std::uint64_t> size = std::nullopt) {
    return grid_.wait(util::download_to_data(n, offset, size));
  }
  std::string failure_of(ImmutableFileNode& n) {
    auto d = util::download_to_data(n);
    grid_.loop().run_until(d, 60);
    EXPECT_TRUE(d.failed());
    return testing::failure_text(d);
  }
  std::filesystem::path share_path(std::size_t server, const StoredFile& file, ShareNumber shnum) {
    return grid_.shares_dir(server) / storage::storage_index_to_dir(file.cap->storage_index()) /
           std::to_string(shnum);
  }
  std::vector<std::filesystem::path> advisories(std::size_t server) {
    std::vector<std::filesystem::path> out;
    auto dir = grid_.node_dir(server) / "storage" / "corruption-advisories";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path());
    return out;
  }

  tests::TempDir dir_;
  util::EventLoop loop_;
  ProcessGrid grid_{loop_, dir_.path(), 10};
};

TEST_F(DownloadGridTest, TenMiBWithSevenServersStoppedThenEight) {
  auto file = upload(testing::pattern(10 * 1024 * 1024));
  for (std::size_t i = 0; i < 7; ++i) grid_.kill(i);
  EXPECT_EQ(read(*node(file)), file.plaintext);

  grid_.kill(7);
  // The two servers left hold one share each. When the finder runs out of
  // servers, each reader is still in flight or already has its block: their
  // answers race with the last server's.
  std::map<ShareNumber, std::string> held;
  for (std::size_t i : {8, 9}) {
    auto server = grid_.broker()->server(grid_.server_id(i));
    for (ShareNumber shnum = 0; shnum < 10; ++shnum) {
      if (std::filesystem::exists(share_path(i, file, shnum))) held[shnum] = server->get_name();
    }
  }
  ASSERT_EQ(held.size(), 2u);
  std::set<std::string> expected;
  for (unsigned arrived = 0; arrived < 4; ++arrived) {  // bit i: the i-th share has its block
    std::string complete, pending;
    unsigned bit = 1;
    for (const auto& [shnum, name] : held) {
      std::string& list = (arrived & bit) ? complete : pending;
      if (!list.empty()) list += ",";
      list += (arrived & bit) ? "sh" + std::to_string(shnum)
                              : "Share(sh" + std::to_string(shnum) + "-on-" + name + ")";
      bit <<= 1;
    }
    expected.insert("ran out of shares: complete=" + complete + " pending=" + pending +
                    " overdue= unused= need 3. Last failure: None");
  }
  std::string failure = failure_of(*node(file));
  EXPECT_TRUE(expected.contains(failure)) << failure;
}

TEST_F(DownloadGridTest, RangedReads) {
  // Three segments of 1 MiB (rounded up to a multiple of k), the last short.
  constexpr std::uint64_t SIZE = 2 * 1048578 + 1000;
  constexpr std::uint64_t SEGMENT = 1048578;
  auto file = upload(testing::pattern(SIZE, 5));
  auto n = node(file);
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {21, 100},                    // decryption from the middle of an AES block
      {SEGMENT - 10, 20},           // across the first segment boundary
      {SEGMENT - 1, SEGMENT + 2},   // the whole middle segment and a byte each side
      {SIZE - 1, std::nullopt},     // the last byte
      {SIZE - 1, 10},               // the last byte, asked for more
      {SIZE, 10},                   // at the end
      {SIZE + 5000, std::nullopt},  // past the end
      {5000, 0},                    // size 0
      {0, std::nullopt},            // all of it
  };
  for (const auto& c : cases) {
    const std::uint64_t begin = std::min(c.offset, SIZE);
    const std::uint64_t end = c.size ? std::min(begin + *c.size, SIZE) : SIZE;
    EXPECT_EQ(read(*n, c.offset, c.size),
              Bytes(file.plaintext.begin() + begin, file.plaintext.begin() + end))
        << "offset " << c.offset << " size " << (c.size ? std::to_string(*c.size) : "none");
  }
}

TEST_F(DownloadGridTest, FlippedBitInAStoredBlockIsAdvisedAndTheDataStillRight) {
  constexpr std::uint64_t SEGMENT = 128 * 1024 + 2;  // 128 KiB rounded up to k = 3
  auto file = upload(testing::pattern(1024 * 1024, 9), 128 * 1024);
  auto n = node(file);
  // Once the share queries of segment 0 have all been answered, the readers
  // stay the same: segment 1 is fetched from the three the fetcher ranks
  // first (round-trip time, share number), and so is segment 2.
  read(*n, 0, 1);
  auto& status = *n->ciphertext_node().download_status();
  grid_.run_until([&] {
    for (const auto& q : status.dyhb_requests()) {
      if (!q.finish_time) return false;
    }
    return true;
  });
  const std::size_t before = status.block_requests().size();
  read(*n, SEGMENT, 1);
  ASSERT_GT(status.block_requests().size(), before);
  const auto& used = status.block_requests()[before];
  const std::size_t server = grid_.index_of(used.server->get_serverid());

  // One bit of that share's block of segment 2, behind the container header.
  storage::ShareFile share(share_path(server, file, used.shnum).string());
  const Bytes header = share.read_share_data(0, 16);
  ASSERT_EQ(header[3], 1);  // a version 1 share: 4-byte offsets, the data's at 12
  const std::uint64_t data = std::uint64_t{header[12]} << 24 | std::uint64_t{header[13]} << 16 |
                             std::uint64_t{header[14]} << 8 | header[15];
  const std::uint64_t block_start = data + 2 * (SEGMENT / 3);
  Bytes byte = share.read_share_data(block_start + 77, 1);
  byte[0] ^= 0x10;
  share.write_share_data(block_start + 77, byte);

  EXPECT_EQ(read(*n, 2 * SEGMENT, SEGMENT),
            Bytes(file.plaintext.begin() + 2 * SEGMENT, file.plaintext.begin() + 3 * SEGMENT));
  EXPECT_EQ(read(*n), file.plaintext);
  // Each read that asks that reader for segment 2 finds the block corrupt.
  grid_.run_until([&] { return !advisories(server).empty(); }, std::chrono::seconds(10));
  const std::string reason = "corruption in share[" + std::to_string(block_start) + "-" +
                             std::to_string(block_start + SEGMENT / 3) + ")";
  for (const auto& path : advisories(server)) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(reason), std::string::npos) << text;
  }
  for (std::size_t i = 0; i < grid_.size(); ++i) {
    if (i != server) {
      EXPECT_TRUE(advisories(i).empty()) << "server " << i;
    }
  }
}

// Keeps what it is given; once `at` bytes have come, runs `hook` once.
class TrippingConsumer : public util::MemoryConsumer {
 public:
  TrippingConsumer(std::uint64_t at, std::function<void()> hook)
      : at_(at), hook_(std::move(hook)) {}
  void write(BytesView data) override {
    util::MemoryConsumer::write(data);
    received_ += data.size();
    if (hook_ && received_ >= at_) std::exchange(hook_, nullptr)();
  }

 private:
  std::uint64_t at_;
  std::function<void()> hook_;
  std::uint64_t received_ = 0;
};

TEST_F(DownloadGridTest, ServersKilledWithReadsAheadOutAreReplaced) {
  // 48 segments of 128 KiB: a write comes while the next segments' reads
  // are out to the servers in use.
  auto file = upload(testing::pattern(6 * 1024 * 1024, 13), 128 * 1024);
  auto n = node(file);
  std::set<std::size_t> killed;
  std::size_t unanswered = 0;
  auto consumer = std::make_shared<TrippingConsumer>(1024 * 1024, [&] {
    // The servers of the last three block reads: those the read-ahead uses.
    // (The status is the download node's, made by the read.)
    const auto status = n->ciphertext_node().download_status();
    const auto& reads = status->block_requests();
    for (auto r = reads.rbegin(); r != reads.rend() && killed.size() < 3; ++r) {
      killed.insert(grid_.index_of(r->server->get_serverid()));
    }
    for (const auto& r : reads) {
      if (!r.finish_time && killed.contains(grid_.index_of(r.server->get_serverid()))) ++unanswered;
    }
    for (std::size_t i : killed) grid_.process(i).kill();
  });
  grid_.wait(n->read(consumer), std::chrono::minutes(2));
  EXPECT_EQ(killed.size(), 3u);
  EXPECT_EQ(consumer->joined(), file.plaintext) << unanswered << " reads were out to them";
}

TEST_F(DownloadGridTest, SegmentSizeTheGuessGetsWrong) {
  // 128 KiB segments where the downloader first guesses 1 MiB ones.
  auto file = upload(testing::pattern(3 * 1024 * 1024 + 17, 11), 128 * 1024);
  EXPECT_EQ(read(*node(file), 2000000, 300000),
            Bytes(file.plaintext.begin() + 2000000, file.plaintext.begin() + 2300000));
  EXPECT_EQ(read(*node(file)), file.plaintext);
}

}  // namespace
}  // namespace merva::immutable::downloader
