// Uploads through an upload helper on a grid of real processes on 127.0.0.1:
// an introducer, ten storage nodes, a helper node and client processes
// (tests/support/helper_node_program.cpp, upload_client_program.cpp). The
// helper's statistics are read after each case. The grid and the helper are
// started once for the suite.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "node/core/uri.hpp"
#include "node/immutable/helper.hpp"
#include "node/immutable/uploader.hpp"
#include "node/util/base32.hpp"
#include "tests/immutable/pattern_bytes.hpp"
#include "tests/immutable/downloader/grid_upload.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::immutable {
namespace {

using tests::ChildProcess;
using tests::ProcessGrid;

// storage_index_of and the direct upload must use the same secret as the client program, since key
// and storage index are derived from it.
const Bytes CONVERGENCE(32, 7);  // the upload client's
// Must stay above 3 * CHUNK, so that the client stopped after three chunks still has something
// left to send.
constexpr std::uint64_t SIZE = 600000;
constexpr std::uint64_t CHUNK = CHKCiphertextFetcher::CHUNK_SIZE;

using testing::pattern_bytes;

// What a client process reported: the fields of its DONE line, or the whole line as failure when
// it printed something else.
struct ClientOutcome {
  bool done = false;
  std::string cap;
  std::uint64_t fetched = 0;
  std::uint64_t pushed = 0;
  std::string failure;
};

// Owns the temporary directory, the grid and the helper process, and runs clients against them.
// The order of the members matters: the grid is built from the loop and the directory, the helper
// from the grid's introducer, and helper_furl from the helper's output. Destruction runs the other
// way, so the directory goes last.
class HelperGrid {
 public:
  HelperGrid()
      : grid(loop, dir.path(), 10),
        helper({HELPER_PROGRAM, (std::filesystem::path(dir.path()) / "helper").string(), grid.introducer_furl(), "10"}),
        helper_furl(helper.wait_for_line("FURL ", std::chrono::seconds(60))) {}

  // Writes `data` to a file of its own for the clients.
  std::string file_of(const Bytes& data, const std::string& name) {
    const auto path = std::filesystem::path(dir.path()) / name;
    // The stream is closed when the function returns, so the data is written out before a client
    // opens the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path.string();
  }

  // The second argument is the client's own directory, so running the same name again reuses what
  // the earlier run left there.
  std::vector<std::string> client_argv(const std::string& name, const std::string& file) {
    return {UPLOAD_CLIENT_PROGRAM, (std::filesystem::path(dir.path()) / name).string(), helper_furl, file};
  }

  // Blocks until the client reports or 120 seconds have passed; the client process belongs to this
  // call and does not outlive it.
  ClientOutcome run_client(const std::string& name, const std::string& file) {
    ChildProcess client(client_argv(name, file));
    return outcome_of(client.wait_for_line("", std::chrono::seconds(120)));
  }

  // A finished client prints DONE, the cap, the bytes fetched by the helper and the shares pushed,
  // separated by spaces.
  static ClientOutcome outcome_of(const std::string& line) {
    ClientOutcome out;
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "DONE") {
      out.done = true;
      words >> out.cap >> out.fetched >> out.pushed;
    } else {
      out.failure = line;
    }
    return out;
  }

  // The signal asks the helper process for a STATS line, which holds name=value words. The signal
  // has to come first, as the line is printed in answer to it.
  std::map<std::string, std::int64_t> helper_stats() {
    helper.signal(SIGUSR1);
    std::istringstream words(helper.wait_for_line("STATS "));
    std::map<std::string, std::int64_t> out;
    for (std::string word; words >> word;) {
      const auto eq = word.find('=');
      out[word.substr(0, eq)] = std::stoll(word.substr(eq + 1));
    }
    return out;
  }

  // The statistics once `name` has `value` (read again and again, for at
  // most 30 seconds).
  std::map<std::string, std::int64_t> stats_when(const std::string& name, std::int64_t value) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      auto stats = helper_stats();
      // A name that the helper does not report reads as 0 here.
      if (stats[name] == value) return stats;
      if (std::chrono::steady_clock::now() >= until) {
        throw std::runtime_error("the helper's " + name + " did not become " +
                                 std::to_string(value));
      }
      // Waits 50 ms by running the grid's loop rather than sleeping, so this process keeps serving
      // its own connections between two queries.
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      grid.run_until([&] { return std::chrono::steady_clock::now() >= next; });
    }
  }

  // The first "helper" is the directory given to the process in the constructor, the second one
  // lies inside it. The file is named by the storage index in base32.
  std::filesystem::path helper_file(const char* kind, BytesView si) {
    return std::filesystem::path(dir.path()) / "helper" / "helper" / kind / to_text(util::b2a(si));
  }

  // Works out the index a client will arrive at, without uploading. This holds only while the
  // secret and the encoding parameters are the client's.
  Bytes storage_index_of(const Bytes& data) {
    auto plain = std::make_shared<Data>(data, CONVERGENCE);
    plain->set_default_encoding_parameters(DefaultEncodingParameters{});
    return grid.wait(EncryptAnUploadable(plain).get_storage_index());
  }

  // Share numbers of `si` on node i's disk.
  std::size_t shares_on_disk(BytesView si) {
    const std::string b32 = to_text(util::b2a(si));
    std::size_t n = 0;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      // Storage nodes group their share directories by the first two characters of the base32
      // index.
      const auto sidir = grid.shares_dir(i) / b32.substr(0, 2) / b32;
      // A node without this directory holds no share of the file, which is no error.
      if (!std::filesystem::exists(sidir)) continue;
      for (const auto& entry : std::filesystem::directory_iterator(sidir)) {
        n += entry.is_regular_file();
      }
    }
    return n;
  }

  tests::TempDir dir;
  util::EventLoop loop;
  ProcessGrid grid;
  ChildProcess helper;
  std::string helper_furl;
};

class HelperGridTest : public ::testing::Test {
 protected:
  // Held by a plain pointer so that the suite's teardown ends the processes, and not the
  // destruction of statics at exit.
  static void SetUpTestSuite() { grid_ = new HelperGrid(); }
  static void TearDownTestSuite() {
    delete grid_;
    grid_ = nullptr;
  }
  HelperGrid& g() { return *grid_; }

  static HelperGrid* grid_;
};
HelperGrid* HelperGridTest::grid_ = nullptr;

TEST_F(HelperGridTest, TheCapIsADirectUploadsAndASecondClientMovesNoCiphertext) {
  const Bytes data = pattern_bytes(SIZE, 1);
  const std::string file = g().file_of(data, "same.bin");
  // The helper lives through the whole suite and its counters keep growing, so the tests compare
  // differences. Values such as active_uploads and incoming_count describe the present and are
  // compared as they are.
  const auto before = g().helper_stats();

  ClientOutcome first = g().run_client("client-a", file);
  ASSERT_TRUE(first.done) << first.failure;
  EXPECT_EQ(first.fetched, SIZE);
  EXPECT_EQ(first.pushed, 10u);
  const Bytes si = CHKFileURI::init_from_string(to_bytes(first.cap))->storage_index();
  EXPECT_EQ(g().shares_on_disk(si), 10u);
  // The ciphertext file is gone once its shares are in the grid.
  EXPECT_FALSE(std::filesystem::exists(g().helper_file("CHK_encoding", si)));

  auto stats = g().helper_stats();
  EXPECT_EQ(stats["chk_upload_helper.upload_requests"] - before.at("chk_upload_helper.upload_requests"), 1);
  EXPECT_EQ(stats["chk_upload_helper.upload_need_upload"] -
                before.at("chk_upload_helper.upload_need_upload"),
            1);
  EXPECT_EQ(stats["chk_upload_helper.fetched_bytes"] - before.at("chk_upload_helper.fetched_bytes"),
            static_cast<std::int64_t>(SIZE));
  EXPECT_EQ(stats["chk_upload_helper.encoded_bytes"] - before.at("chk_upload_helper.encoded_bytes"),
            static_cast<std::int64_t>(SIZE));
  EXPECT_EQ(stats["chk_upload_helper.active_uploads"], 0);

  // The direct road gives the same cap with the same key and parameters.
  auto direct = downloader::testing::upload_to_grid(
      g().grid, std::make_shared<Data>(data, CONVERGENCE), DefaultEncodingParameters{});
  EXPECT_EQ(to_text(direct->to_string()), first.cap);

  // Another client with the same bytes: found in the grid, nothing fetched.
  ClientOutcome second = g().run_client("client-b", file);
  ASSERT_TRUE(second.done) << second.failure;
  EXPECT_EQ(second.cap, first.cap);
  EXPECT_EQ(second.fetched, 0u);
  EXPECT_EQ(second.pushed, 0u);
  auto after = g().helper_stats();
  EXPECT_EQ(after["chk_upload_helper.upload_already_present"] -
                stats["chk_upload_helper.upload_already_present"],
            1);
  EXPECT_EQ(after["chk_upload_helper.fetched_bytes"], stats["chk_upload_helper.fetched_bytes"]);
  // The second upload added no copies: still one file for each of the ten shares.
  EXPECT_EQ(g().shares_on_disk(si), 10u);
}

TEST_F(HelperGridTest, AClientKilledMidTransferResumesFromTheIncomingFile) {
  const Bytes data = pattern_bytes(SIZE, 2);
  const std::string file = g().file_of(data, "resumed.bin");
  const Bytes si = g().storage_index_of(data);
  const auto incoming = g().helper_file("CHK_incoming", si);
  const auto before = g().helper_stats();
  {
    // The client stops sending after three chunks but stays connected, which gives the test a
    // fixed point at which to kill it.
    auto argv = g().client_argv("client-c", file);
    argv.push_back("--stall-after");
    argv.push_back(std::to_string(3 * CHUNK));
    ChildProcess client(argv);
    client.wait_for_line("STALLED", std::chrono::seconds(60));
    // STALLED tells what the client has done, not what the helper has written, so the file is
    // watched until it holds all three chunks. With an error code, file_size gives a huge value
    // for a missing file instead of throwing, and the wait goes on.
    g().grid.run_until([&] {
      std::error_code ec;
      return std::filesystem::file_size(incoming, ec) == 3 * CHUNK;
    });
    client.kill();
  }
  // The helper sees its only reader go, and the upload end.
  g().stats_when("chk_upload_helper.active_uploads", 0);
  // The partial file outlives the failed upload, and its length is where the next one starts.
  EXPECT_EQ(std::filesystem::file_size(incoming), 3 * CHUNK);

  ClientOutcome resumed = g().run_client("client-c", file);
  ASSERT_TRUE(resumed.done) << resumed.failure;
  EXPECT_EQ(resumed.fetched, SIZE - 3 * CHUNK);
  EXPECT_EQ(g().shares_on_disk(si), 10u);
  EXPECT_FALSE(std::filesystem::exists(incoming));
  auto after = g().helper_stats();
  EXPECT_EQ(after["chk_upload_helper.resumes"] - before.at("chk_upload_helper.resumes"), 1);
  // The two sessions add up to one file: 3 * CHUNK before the kill and SIZE - 3 * CHUNK after it,
  // so no byte was fetched twice.
  EXPECT_EQ(after["chk_upload_helper.fetched_bytes"] - before.at("chk_upload_helper.fetched_bytes"),
            static_cast<std::int64_t>(SIZE));
  EXPECT_EQ(after["chk_upload_helper.incoming_count"], 0);
}

TEST_F(HelperGridTest, APoisonedIncomingFileIsDetectedAndDiscarded) {
  const Bytes data = pattern_bytes(SIZE, 3);
  const std::string file = g().file_of(data, "poisoned.bin");
  const Bytes si = g().storage_index_of(data);
  const auto incoming = g().helper_file("CHK_incoming", si);
  {
    // Planted where the helper looks for a partial transfer of this file. The inner block closes
    // the stream before any client runs.
    std::ofstream out(incoming, std::ios::binary);
    // A believable length with the bytes of another pattern, so the length alone does not give it
    // away.
    const Bytes junk = pattern_bytes(2 * CHUNK, 4);
    out.write(reinterpret_cast<const char*>(junk.data()), static_cast<std::streamsize>(junk.size()));
  }
  const auto before = g().helper_stats();
  // Expects the planted file to be the only one, so the tests before this must leave no partial
  // file behind.
  EXPECT_EQ(before.at("chk_upload_helper.incoming_count"), 1);

  ClientOutcome poisoned = g().run_client("client-d", file);
  EXPECT_FALSE(poisoned.done);
  EXPECT_NE(poisoned.failure.find("discarded"), std::string::npos) << poisoned.failure;
  EXPECT_EQ(g().shares_on_disk(si), 0u);
  EXPECT_FALSE(std::filesystem::exists(incoming));
  auto stats = g().helper_stats();
  // The helper did resume from the junk; the mismatch shows once the ciphertext is hashed. As
  // encoded_bytes does not move, the upload stops before any encoding.
  EXPECT_EQ(stats["chk_upload_helper.resumes"] - before.at("chk_upload_helper.resumes"), 1);
  EXPECT_EQ(stats["chk_upload_helper.encoded_bytes"], before.at("chk_upload_helper.encoded_bytes"));
  EXPECT_EQ(stats["chk_upload_helper.incoming_count"], 0);
  EXPECT_EQ(stats["chk_upload_helper.encoding_count"], 0);

  ClientOutcome again = g().run_client("client-d", file);
  ASSERT_TRUE(again.done) << again.failure;
  // The junk was deleted, so the same client now starts from byte 0 and sends the whole file.
  EXPECT_EQ(again.fetched, SIZE);
  EXPECT_EQ(g().shares_on_disk(si), 10u);
}

}  // namespace
}  // namespace merva::immutable
