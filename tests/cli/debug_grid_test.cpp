// The debug commands on the share files of a real loopback grid: files
// uploaded through a real client node's gateway (an immutable, an SDMF and
// an MDMF file) are found, dumped, catalogued and corrupted in the storage
// nodes' directories, and what the commands print is held against what the
// client node says of the same files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "node/client/secret_holder.hpp"
#include "node/core/monitor.hpp"
#include "node/core/node_config.hpp"
#include "node/core/uri.hpp"
#include "node/crypto/rsa.hpp"
#include "node/immutable/filenode.hpp"
#include "node/mutable/filenode.hpp"
#include "node/mutable/uploadable.hpp"
#include "node/storage/common.hpp"
#include "node/storage/lease.hpp"
#include "node/util/base32.hpp"
#include "node/util/fileutil.hpp"
#include "tests/cli/run_cli.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/http_fetch.hpp"

namespace merva::cli {
namespace {

namespace fs = std::filesystem;
using tests::ChildProcess;
using tests::http_fetch;
using tests::http_get;
using tests::run_cli;

// The same size and seed give the same text on every run. The standard fixes the output of
// mt19937, while its distributions may differ between libraries, so the letter is taken with a
// plain remainder: 'a' plus 0 to 25.
std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>('a' + gen() % 26);
  return data;
}

// A final newline does not produce an extra empty entry, and empty text gives no entries, so the
// size of the result can be used as the number of lines printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value after "<label>: " on the first line that holds it.
std::string value_after(const std::string& text, const std::string& label) {
  // The label may stand anywhere in the line, so leading blanks in a label narrow the match to
  // indented lines. The 2 skips the colon and the blank: for "x" in " x: 7" the match is at 1 and
  // the value starts at 4. A label that is not found gives an empty string.
  for (const auto& line : lines_of(text)) {
    auto at = line.find(label + ": ");
    if (at != std::string::npos) return line.substr(at + label.size() + 2);
  }
  return {};
}

// The cap must parse and must have a storage index, since both results are dereferenced directly.
// The text form returned is the one the debug commands take and print.
std::string storage_index_of(const std::string& cap) {
  auto parsed = std::dynamic_pointer_cast<const IURI>(from_string(std::string_view(cap)));
  return to_text(storage::si_b2a(*parsed->get_storage_index()));
}

// One file on the grid together with what is needed to check it later. A null writer marks an
// immutable file, and the tests branch on that.
struct Upload {
  std::string format;  // as the gateway takes it
  std::string data;
  std::string cap;
  std::string verify_cap;
  std::shared_ptr<mutable_::MutableFileNode> writer;  // mutable files only
};

// The grid, the client node and the uploaded files are built once and shared by all tests of the
// suite. Shares of these files must therefore stay unchanged: a test that damages shares has to
// upload files of its own.
class DebugGridTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tests::TempDir;
    loop_ = new util::EventLoop;
    grid_ = new tests::ProcessGrid(*loop_, dir_->path(), 3);
    client_dir_ = new std::string(*dir_ / "client");
    // With three servers, three shares and a happy count of three, each server ends up with
    // exactly one share of a file. The tests that count shares depend on these numbers.
    tests::merva_command(MERVA_PROGRAM,
                         {"create-client", "--introducer=" + grid_->introducer_furl(),
                          "--nickname=debug-client", "--shares-needed=2", "--shares-happy=3",
                          "--shares-total=3", "--webport=tcp:0:interface=127.0.0.1", *client_dir_});
    client_ = tests::run_node(MERVA_PROGRAM, *client_dir_).release();
    // The web port is requested as 0, so the system picks a free one. The node writes the real
    // address to node.url, and no request can be made before that file is there.
    std::string url = tests::wait_for_node_file(*client_, *client_dir_ + "/node.url");
    port_ = tests::port_of(url);
    // Uploading needs all three servers because of the happy count, so this has to come before the
    // first upload.
    wait_for_servers();
    uploads_ = new std::map<std::string, Upload>;
    (*uploads_)["CHK"] = upload("CHK", random_text(100000, 1));
    (*uploads_)["SDMF"] = create_mutable(SDMF_VERSION, random_text(3000, 2));
    (*uploads_)["MDMF"] = create_mutable(MDMF_VERSION, random_text(5000, 3));
  }

  // A mutable file published through the grid's broker with the client
  // node's own lease secret, as the client node would make it.
  static Upload create_mutable(int format, std::string data) {
    // The encoding of 2 needed out of 3 matches what the client node was configured with, so
    // mutable and immutable files can be checked against the same "2/3".
    auto node = std::make_shared<mutable_::MutableFileNode>(grid_->broker(), client_secrets(),
                                                            mutable_::DefaultEncoding{2, 3});
    auto keys = grid_->wait(crypto::rsa::create_signing_keypair_on_pool());
    grid_->wait(node->create_with_keys(
        std::move(keys), std::make_shared<mutable_::MutableData>(to_bytes(data)), format));
    // The caps are read only after creation has finished. The node itself is kept as the writer,
    // so that later tests can download, check and repair through it.
    return {format == SDMF_VERSION ? "SDMF" : "MDMF", data, to_text(*node->get_uri()),
            to_text(node->get_verify_cap()->to_string()), node};
  }
  // The client node's secrets, from its directory.
  static std::shared_ptr<client::SecretHolder> client_secrets() {
    // Reading the client's own directory gives the same lease secret that dump-cap later derives
    // its secrets from. With any other secret, the comparison with the stored leases would fail.
    NodeConfig config = read_config(*client_dir_, "client.port", {}, client_valid_config());
    return client::SecretHolder::from_config(config);
  }
  static void TearDownTestSuite() {
    delete client_;
    delete grid_;
    delete loop_;
    delete dir_;
    delete client_dir_;
    delete uploads_;
  }

  static void wait_for_servers() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Asks the node's status page every 200 ms until it reports three connected servers. After 60
    // seconds it throws, which stops the suite's setup instead of letting uploads fail later for a
    // less obvious reason.
    while (tests::connected_servers(http_get(port_, "/?t=json").body) != 3) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("servers missing");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  static Upload upload(const std::string& format, std::string data) {
    Upload u{format, data, {}, {}, nullptr};
    // The gateway answers an upload with the cap as the response body. That cap is then escaped
    // and queried as JSON, where the second element of the array holds the verify cap. Any status
    // other than 200 throws with the body as the explanation.
    auto put = http_fetch(port_, {"PUT", "/uri?format=" + format, {}, data, false});
    if (put.status != 200) throw std::runtime_error("upload failed: " + put.body);
    u.cap = put.body;
    auto json =
        nlohmann::json::parse(http_get(port_, "/uri/" + escape_path(u.cap) + "?t=json").body);
    u.verify_cap = json.at(1).at("verify_uri").get<std::string>();
    return u;
  }

  static std::vector<std::string> node_dirs() {
    std::vector<std::string> dirs;
    for (std::size_t i = 0; i < grid_->size(); ++i) dirs.push_back(grid_->node_dir(i).string());
    return dirs;
  }

  // The default argument is evaluated at each call, when the grid already exists. The command
  // prints one path per line, so the lines are the share files. A failing status is recorded as a
  // test failure, but the lines are still returned.
  static std::vector<std::string> find_shares(const std::string& cap,
                                              std::vector<std::string> dirs = node_dirs()) {
    std::vector<std::string> args = {"debug", "find-shares", storage_index_of(cap)};
    args.insert(args.end(), dirs.begin(), dirs.end());
    auto result = run_cli(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return lines_of(result.out);
  }

  static tests::TempDir* dir_;
  static util::EventLoop* loop_;
  static tests::ProcessGrid* grid_;
  static ChildProcess* client_;
  static std::string* client_dir_;
  static std::uint16_t port_;
  static std::map<std::string, Upload>* uploads_;
};

tests::TempDir* DebugGridTest::dir_ = nullptr;
util::EventLoop* DebugGridTest::loop_ = nullptr;
tests::ProcessGrid* DebugGridTest::grid_ = nullptr;
ChildProcess* DebugGridTest::client_ = nullptr;
std::string* DebugGridTest::client_dir_ = nullptr;
std::uint16_t DebugGridTest::port_ = 0;
std::map<std::string, Upload>* DebugGridTest::uploads_ = nullptr;

TEST_F(DebugGridTest, FindSharesListsTheShareOfEveryServer) {
  for (const auto& [name, u] : *uploads_) {
    auto files = find_shares(u.cap);
    ASSERT_EQ(files.size(), 3u) << name;
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_TRUE(fs::is_regular_file(files[i])) << files[i];
    }
  }
  // A directory without the share directory is passed over.
  tests::TempDir empty;
  // The directory without shares comes first, so the search has to go on past it to reach the
  // second server.
  auto only_second = find_shares((*uploads_)["CHK"].cap, {empty.path(), node_dirs()[1]});
  ASSERT_EQ(only_second.size(), 1u);
  // rfind with position 0 can match only at the start, so this requires the path to begin with the
  // second server's share directory.
  EXPECT_EQ(only_second[0].rfind(node_dirs()[1] + "/storage/shares/", 0), 0u) << only_second[0];
}

TEST_F(DebugGridTest, DumpShareAgreesWithTheClientNode) {
  struct Case {
    std::string name;
    std::vector<std::string> expected;  // lines the dump holds
  };
  // Each entry is searched for as a piece of the output, blanks included, so the column layout is
  // checked as well. Entries with changing parts stop early: the lease line ends at "expire in ",
  // before the time.
  const std::vector<Case> cases = {
      {"CHK",
       {"             version: 1", "           file_size: 100000", "       needed_shares: 2",
        "        total_shares: 3", "          codec_name: crs",
        " Size of data within the share:", " Lease #0: owner=0, expire in "}},
      {"SDMF",
       {"Mutable slot found:", " share_type: SDMF", " SDMF contents:", "  required_shares: 2",
        "  total_shares: 3", "  datalen: 3000", " Lease #0:", "  ownerid: 1"}},
      {"MDMF",
       {"Mutable slot found:", " share_type: MDMF", " MDMF contents:", "  required_shares: 2",
        "  total_shares: 3", "  datalen: 5000", " Lease #0:", "  ownerid: 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Upload& u = uploads_->at(c.name);
    for (const auto& file : find_shares(u.cap)) {
      auto dump = run_cli({"debug", "dump-share", "--offsets", file});
      ASSERT_EQ(dump.status, 0) << dump.err;
      EXPECT_EQ(lines_of(dump.out).at(0), "share filename: '" + file + "'");
      // The command sees only the share file, so the verify cap it prints is worked out from the
      // share. It must equal the one the client gave for the whole file.
      EXPECT_EQ(value_after(dump.out, "verify-cap"), u.verify_cap) << dump.out;
      for (const auto& line : c.expected) {
        EXPECT_NE(dump.out.find(line), std::string::npos) << line << "\n" << dump.out;
      }
      EXPECT_NE(dump.out.find(" Section Offsets:"), std::string::npos);
      // Mutable shares name a server in two places, the write enabler and the lease. Both must
      // name the same one.
      if (c.name != "CHK") {
        EXPECT_EQ(value_after(dump.out, " WE for nodeid"),
                  value_after(dump.out, "  secrets are for nodeid"));
      }
    }
  }
}

TEST_F(DebugGridTest, DumpCapSecretsMatchTheLeasesTheNodeWrote) {
  for (const char* name : {"SDMF", "MDMF"}) {
    SCOPED_TRACE(name);
    const Upload& u = uploads_->at(name);
    for (const auto& file : find_shares(u.cap)) {
      auto dump = run_cli({"debug", "dump-share", file});
      ASSERT_EQ(dump.status, 0) << dump.err;
      // The secrets differ from server to server, so the node id is taken from the share's own
      // dump and handed to dump-cap. Otherwise the two outputs could not be compared.
      std::string nodeid = value_after(dump.out, "  secrets are for nodeid");
      auto cap = run_cli({"debug", "dump-cap", "-d", *client_dir_, "-n", nodeid, u.cap});
      ASSERT_EQ(cap.status, 0) << cap.err;
      EXPECT_EQ(value_after(cap.out, " write_enabler"), value_after(dump.out, " write_enabler"));
      for (const auto& [kind, label] :
           {std::pair{"renewal", "  renew_secret"}, {"cancel", "  cancel_secret"}}) {
        std::string secret = value_after(cap.out, std::string(" lease ") + kind + " secret");
        ASSERT_FALSE(secret.empty()) << cap.out;
        std::string stored = value_after(dump.out, label);
        // A lease may store a secret as it is or as a hash. For a hash, the base32 secret is first
        // decoded to raw bytes, hashed with BLAKE2b-256 and encoded again, because the hash covers
        // the bytes and not their text. The empty check above keeps a missing label from passing.
        if (stored.starts_with("hash:")) {
          Bytes hashed = storage::blake2b_256(util::a2b(as_bytes_view(secret)));
          EXPECT_EQ(stored, "hash:" + to_text(util::b2a(hashed)));
        } else {
          EXPECT_EQ(stored, secret);
        }
      }
    }
    // Without a client secret no secret is shown.
    auto bare = run_cli({"debug", "dump-cap", u.cap});
    EXPECT_EQ(bare.out.find("secret"), std::string::npos) << bare.out;
  }
}

TEST_F(DebugGridTest, CatalogSharesDescribesEveryShare) {
  tests::TempDir empty;
  // The empty directory goes in front of the real ones. It has to be passed over without a word,
  // hence the check that the error output is empty.
  std::vector<std::string> args = {"debug", "catalog-shares", empty.path()};
  for (const auto& dir : node_dirs()) args.push_back(dir);
  auto result = run_cli(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::map<std::string, int> per_index;
  // The lengths follow from base32, which holds 5 bits per character: 16 bytes need 26 characters
  // and 32 bytes need 52. The "#number:" part is optional because not every kind of share has one.
  const std::regex line(
      R"(^(CHK|SDMF|MDMF) ([a-z2-7]{26}) 2/3 (\d+) (#\d+:)?([a-z2-7]{52}) (\d+) '(.+)'$)");
  for (const auto& text : lines_of(result.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    per_index[m[2].str()]++;
    EXPECT_GT(std::stoll(m[6].str()), 0);
    EXPECT_TRUE(fs::is_regular_file(m[7].str()));
  }
  for (const auto& [name, u] : *uploads_) {
    // Each file must appear once per server. An index that was never printed reads as 0 here, so
    // it fails the comparison instead of throwing.
    EXPECT_EQ(per_index[storage_index_of(u.cap)], 3) << name;
    std::string size = std::to_string(u.data.size());
    EXPECT_NE(result.out.find(name + " " + storage_index_of(u.cap) + " 2/3 " + size + " "),
              std::string::npos)
        << result.out;
  }
}

// There is no check command yet, so the client's own checker and repairer
// (the ones the node runs) look at the corrupted file, over the same grid.
TEST_F(DebugGridTest, CorruptShareFlipsOneBlockBitThatVerifyFindsAndRepairMends) {
  struct Case {
    const char* name;
    Upload upload;
  };
  // These files are uploaded for this test alone, so the damage does not reach the ones the other
  // tests share.
  const std::vector<Case> cases = {{"CHK", upload("CHK", random_text(20000, 7))},
                                   {"SDMF", create_mutable(SDMF_VERSION, random_text(4000, 8))}};
  for (const auto& [name, u] : cases) {
    SCOPED_TRACE(name);
    std::string file = find_shares(u.cap).at(0);
    // A share file is named after its number, which gives the number the checker should later
    // report as corrupt.
    const auto shnum = static_cast<ShareNumber>(std::stoul(fs::path(file).filename().string()));
    Bytes before = util::read(file);
    auto result = run_cli({"debug", "corrupt-share", file});
    ASSERT_EQ(result.status, 0) << result.err;
    std::smatch m;
    // The command reports a half-open byte range, the byte it changed and the bit within it. A
    // line "[100..200):  150.b3" would mean that byte 150 was combined with 1 << 3, that is 8, by
    // exclusive or.
    const std::regex line(R"(^\[(\d+)\.\.(\d+)\):  (\d+)\.b([0-7])\n$)");
    ASSERT_TRUE(std::regex_match(result.out, m, line)) << result.out;
    std::uint64_t start = std::stoull(m[1]), end = std::stoull(m[2]), offset = std::stoull(m[3]);
    unsigned bit = static_cast<unsigned>(std::stoul(m[4]));
    EXPECT_LE(start, offset);
    EXPECT_LT(offset, end);
    Bytes after = util::read(file);
    ASSERT_EQ(after.size(), before.size());
    // Every byte is compared, not just the reported one, so a second change anywhere in the file
    // would also be caught.
    for (std::size_t i = 0; i < before.size(); ++i) {
      std::uint8_t expected = i == offset ? before[i] ^ (1u << bit) : before[i];
      ASSERT_EQ(after[i], expected) << "byte " << i;
    }
    // A download notices the damaged block and reads the other shares (the
    // gateway serves immutable files only so far).
    if (u.writer) {
      // Two intact shares remain on the other servers and two are needed, so the text must still
      // come back complete.
      EXPECT_EQ(to_text(grid_->wait(u.writer->download_best_version())), u.data);
    } else {
      auto download = http_get(port_, "/uri/" + escape_path(u.cap));
      EXPECT_EQ(download.status, 200u);
      EXPECT_EQ(download.body, u.data);
    }

    std::shared_ptr<const ICheckResults> verified, again;
    std::shared_ptr<const ICheckAndRepairResults> repaired;
    std::shared_ptr<immutable::CiphertextFileNode> chk;
    // The order matters: the first check has to see the damage before the repair runs, and the
    // last one starts with a new monitor to find out what the repair left behind.
    if (u.writer) {
      verified = grid_->wait(u.writer->check(std::make_shared<Monitor>(), true));
      repaired = grid_->wait(u.writer->check_and_repair(std::make_shared<Monitor>(), true));
      again = grid_->wait(u.writer->check(std::make_shared<Monitor>(), true));
    } else {
      // The verify cap is enough to build this node, so the check and the repair work on the
      // ciphertext without the key to read the file.
      chk = std::make_shared<immutable::CiphertextFileNode>(
          std::dynamic_pointer_cast<const CHKFileVerifierURI>(
              from_string(std::string_view(u.verify_cap))),
          grid_->broker(), client_secrets());
      verified = grid_->wait(chk->check(std::make_shared<Monitor>(), true));
      repaired = grid_->wait(chk->check_and_repair(std::make_shared<Monitor>(), true));
      again = grid_->wait(chk->check(std::make_shared<Monitor>(), true));
    }
    EXPECT_FALSE(verified->is_healthy());
    ASSERT_EQ(verified->get_corrupt_shares().size(), 1u) << verified->get_summary();
    EXPECT_EQ(verified->get_corrupt_shares()[0].shnum, shnum);
    EXPECT_TRUE(repaired->get_repair_attempted());
    // These two lines hold whether or not the repair worked: its claim of success has to agree
    // with its own result afterwards, and also with the independent check.
    EXPECT_EQ(repaired->get_repair_successful(), repaired->get_post_repair_results()->is_healthy());
    EXPECT_EQ(again->is_healthy(), repaired->get_repair_successful());
    if (u.writer) {
      // A mutable repair publishes every share again, the damaged one too.
      EXPECT_TRUE(repaired->get_repair_successful());
      EXPECT_TRUE(again->is_healthy()) << again->get_summary();
      EXPECT_TRUE(again->get_corrupt_shares().empty());
    }
    // An immutable repair does not replace a damaged share in place: it says
    // it failed, and a fresh check still finds the damaged share.
  }
}

TEST_F(DebugGridTest, CorruptShareRefusesWhatItCannotCorrupt) {
  std::string mdmf = find_shares(uploads_->at("MDMF").cap).at(0);
  std::string cfg = node_dirs()[0] + "/merva.cfg";
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::string error;
  };
  // The offset case uses an MDMF share, which would be refused for its type as well, yet the error
  // expected is the one about the offset. The configuration file stands for an ordinary file that
  // holds no share.
  const std::vector<Case> cases = {
      {{"debug", "corrupt-share", mdmf}, mdmf, "non-SDMF mutable shares not supported"},
      {{"debug", "corrupt-share", "--offset=0", mdmf}, mdmf, "other offsets not implemented"},
      {{"debug", "corrupt-share", cfg}, cfg, "not a share file"},
  };
  for (const auto& c : cases) {
    Bytes before = util::read(c.file);
    auto result = run_cli(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    // A refusal has to come before anything is written, so the file must be the same, byte for
    // byte.
    EXPECT_EQ(util::read(c.file), before);
  }
}

}  // namespace
}  // namespace merva::cli
