// Client nodes on 127.0.0.1 with real processes: a node with its own
// storage finds it through a real introducer (`merva run`) (and, after a restart,
// as a static server of private/servers.yaml), stores a file there and reads
// it back.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "node/core/uri.hpp"
#include "node/immutable/filenode.hpp"
#include "node/immutable/upload.hpp"
#include "node/node/client.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/iputil.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/util/node_files.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::node {
namespace {

using tests::TempDir;

using tests::read_text;

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
Bytes random_data(std::size_t size) {
  std::mt19937 gen(7);
  Bytes data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen());
  return data;
}

// Adds one for each file whose immediate directory is not named "incoming", the comparison
// counting as 0 or 1.
std::size_t count_shares(const std::filesystem::path& shares) {
  std::size_t n = 0;
  for (const auto& path : tests::files_under(shares)) n += path.parent_path().filename() != "incoming";
  return n;
}

class ClientGridTest : public ::testing::Test {
 protected:
  // One-share files, storage on a free port of 127.0.0.1.
  void write_node(const std::string& more = "") {
    // The same port goes into both the listening address and the announced location; if they
    // differed, the client could not reach its own storage.
    std::string p = std::to_string(tests::free_loopback_port());
    util::make_dirs(basedir);
    util::write(basedir + "/merva.cfg",
                "[node]\nnickname = grid-client\ntub.port = tcp:" + p +
                    ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" + p +
                    "\n[client]\nshares.needed = 1\nshares.happy = 1\nshares.total = 1\n" + more,
                "wt");
  }

  std::shared_ptr<Client> start() {
    // The configuration must be written before this call. A failed creation is thrown by value(),
    // which ends the test before any service is started.
    auto created = create_client(basedir);
    loop.run_until(created, 30);
    auto client = created.value();
    client->start_service();
    return client;
  }

  void stop(Client& client) {
    Deferred<void> stopped = client.stop_service();
    loop.run_until(stopped, 20);
    // Throws if stopping failed, so a bad shutdown fails the test instead of passing unnoticed.
    stopped.value();
  }

  // Uploads a file through the client and reads it back through its broker.
  void store_and_read_back(Client& client) {
    // The cap that comes back is parsed as a CHK cap below, so the contents must be large enough
    // to be stored as shares.
    Bytes data = random_data(5000);
    auto uploadable = std::make_shared<immutable::Data>(
        data, client.get_secret_holder()->get_convergence_secret());
    auto uploaded = client.upload(uploadable);
    loop.run_until(uploaded, 60);
    Bytes cap = uploaded.value()->get_uri();
    // With shares.total = 1 one upload leaves one share file. The count covers the whole storage
    // directory, so a second upload of other contents into the same node would break this check.
    EXPECT_EQ(count_shares(basedir + "/storage/shares"), 1u);
    EXPECT_FALSE(client.get_history()->list_all_upload_statuses().empty());

    // The node is built from the cap alone, with the client's broker and secrets, so the bytes
    // compared below have to come from the download and not from the uploadable.
    auto filenode = std::make_shared<immutable::ImmutableFileNode>(
        CHKFileURI::init_from_string(cap), client.get_storage_broker(), client.get_secret_holder(),
        client.terminator(), client.get_history());
    auto downloaded = filenode->download_to_data();
    loop.run_until(downloaded, 60);
    EXPECT_EQ(downloaded.value(), data);
    EXPECT_FALSE(client.get_history()->list_all_download_statuses().empty());
  }

  util::EventLoop loop;
  TempDir dir;
  // Initialised from dir, so it has to be declared after it.
  std::string basedir = dir / "client";
};

TEST_F(ClientGridTest, FindsItsOwnStorageThroughTheIntroducer) {
  std::string introducer_dir = dir / "introducer";
  std::vector<std::string> create{"create-introducer"};
  // The listener options go in before the directory, which is the last argument of the command.
  for (auto& option : tests::loopback_listener(tests::free_loopback_port()))
    create.push_back(option);
  create.push_back(introducer_dir);
  tests::merva_command(MERVA_PROGRAM, create);
  auto introducer = tests::run_node(MERVA_PROGRAM, introducer_dir);
  // The running introducer writes this file, and the client's list below cannot be written until
  // the FURL is known.
  std::string furl =
      tests::wait_for_node_file(*introducer, introducer_dir + "/private/introducer.furl");
  write_node();
  util::make_dirs(basedir + "/private");
  util::write(basedir + "/private/introducers.yaml",
              "introducers:\n  default:\n    furl: " + furl + "\n", "wt");

  auto client = start();
  // An upload needs a connected server, so the test waits for the one connection before storing
  // anything.
  auto connected = client->debug_wait_for_client_connections(1);
  loop.run_until(connected, 60);
  connected.value();
  EXPECT_TRUE(client->connected_to_introducer());
  ASSERT_EQ(client->introducer_connection_statuses().size(), 1u);
  EXPECT_TRUE(client->introducer_connection_statuses()[0].connected);
  // The single server known is the node itself, under its long node id.
  EXPECT_EQ(client->storage_broker()->get_all_serverids(),
            std::set<Bytes>{to_bytes(client->get_long_nodeid())});
  store_and_read_back(*client);
  stop(*client);
  // One start makes one announcement, so a new directory ends with number 1.
  EXPECT_EQ(read_text(basedir + "/announcement-seqnum"), "1\n");
}

TEST_F(ClientGridTest, UsesItsOwnStorageAsAStaticServer) {
  write_node();
  // The first start makes the FURL and the seed that the definition names.
  stop(*start());
  std::string furl = detail::strip(read_text(basedir + "/private/storage.furl"));
  std::string seed = detail::strip(read_text(basedir + "/permutation-seed"));
  // The file holds "pub-" and then the key. Dropping those 4 characters leaves the "v0-..." form
  // that names a server in servers.yaml.
  std::string key = detail::strip(read_text(basedir + "/node.pubkey")).substr(4);
  // Written between the two starts, since the first makes the values and the second reads them. No
  // introducers.yaml is written here, so this entry is what leads the client to its storage.
  util::write(basedir + "/private/servers.yaml",
              "storage:\n  " + key +
                  ":\n    ann:\n      nickname: myself\n"
                  "      anonymous-storage-FURL: " +
                  furl + "\n      permutation-seed-base32: " + seed + "\n",
              "wt");

  auto client = start();
  auto connected = client->debug_wait_for_client_connections(1);
  loop.run_until(connected, 60);
  connected.value();
  store_and_read_back(*client);
  stop(*client);
}

}  // namespace
}  // namespace merva::node
