// The mutable file node's per-server secrets: the write enabler and the
// lease secrets come from 20-byte seeds of the server; a seed of any other
// length, or a server without a write-enabler seed, is a typed
// BadServerSeedError naming the server (which the map update and the
// publish take as that server's failure), never an assertion.
#include "node/mutable/filenode.hpp"

#include <gtest/gtest.h>

#include "node/client/server_object.hpp"
#include "node/core/uri.hpp"
#include "tests/mutable/share_fixture.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

// A server object with the seeds a test gives it.
class SeededServer final : public client::StorageServerObject {
 public:
  SeededServer(Bytes write_enabler_seed, Bytes lease_seed)
      : write_enabler_seed_(std::move(write_enabler_seed)), lease_seed_(std::move(lease_seed)) {}
  std::string get_nickname() const override { return "seeded"; }
  std::string get_name() const override { return "seeded"; }
  std::string get_longname() const override { return "seeded"; }
  Bytes get_serverid() const override { return to_bytes("seeded"); }
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  std::shared_ptr<IStorageServer> get_storage_server() const override { return nullptr; }
  Bytes get_lease_seed() const override { return lease_seed_; }
  std::optional<Value> get_version() const override { return std::nullopt; }
  const Value& get_announcement() const override { return announcement_; }
  Bytes get_permutation_seed() const override { return lease_seed_; }
  Bytes get_tubid() const override { return write_enabler_seed_; }
  Bytes get_rpc_write_enabler_seed() const override { return write_enabler_seed_; }
  bool is_connected() const override { return false; }
  util::ConnectionStatus get_connection_status() const override { return {}; }
  void stop_connecting() override {}
  void try_to_connect() override {}

 private:
  Bytes write_enabler_seed_, lease_seed_;
  Value announcement_;
};

std::shared_ptr<MutableFileNode> writeable_node() {
  auto node = std::make_shared<MutableFileNode>(
      nullptr, std::make_shared<client::SecretHolder>(Bytes(32, 1), Bytes(32, 2)),
      DefaultEncoding{3, 10});
  return node->init_from_cap(std::make_shared<WriteableSSKFileURI>(pattern(16, 1), pattern(32, 2)));
}

TEST(MutableFileNodeSecrets, SeedsOfTwentyBytesOnly) {
  struct Case {
    std::size_t write_enabler_seed, lease_seed;
    bool write_enabler_ok, lease_ok;
  };
  const Case cases[] = {
      {20, 20, true, true},  {19, 20, false, true}, {21, 20, false, true}, {0, 20, false, true},
      {20, 19, true, false}, {20, 32, true, false}, {20, 0, true, false},
  };
  auto node = writeable_node();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.write_enabler_seed << "/" << c.lease_seed);
    const SeededServer server(Bytes(c.write_enabler_seed, 7), Bytes(c.lease_seed, 8));
    if (c.write_enabler_ok) {
      EXPECT_EQ(node->get_write_enabler(server).size(), 32u);
    } else {
      EXPECT_THROW(node->get_write_enabler(server), BadServerSeedError);
    }
    if (c.lease_ok) {
      EXPECT_EQ(node->get_renewal_secret(server).size(), 32u);
      EXPECT_EQ(node->get_cancel_secret(server).size(), 32u);
      EXPECT_NE(node->get_renewal_secret(server), node->get_cancel_secret(server));
    } else {
      EXPECT_THROW(node->get_renewal_secret(server), BadServerSeedError);
      EXPECT_THROW(node->get_cancel_secret(server), BadServerSeedError);
    }
  }
  // A server of no storage protocol has no write-enabler seed at all.
  try {
    node->get_write_enabler(NamedServer("plain"));
    ADD_FAILURE() << "a write enabler without a seed";
  } catch (const BadServerSeedError& e) {
    EXPECT_NE(std::string(e.what()).find("plain"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace merva::mutable_
