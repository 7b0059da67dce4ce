// The provides test over the interface hierarchy, and every interface header
// compiles on its own.
#include "node/core/interfaces.hpp"

#include <gtest/gtest.h>

#include "node/core/check_interfaces.hpp"
#include "node/core/client_interfaces.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/core/upload_interfaces.hpp"

namespace merva {
namespace {

// A status record that is an upload status and also (oddly) a publish status.
class FakeUploadStatus final : public IUploadStatus, public IPublishStatus {
 public:
  // One override serves both bases wherever they declare the same signature, so the two status
  // interfaces need no separate bodies.
  double get_started() const override { return 0; }
  std::optional<Bytes> get_storage_index() const override { return std::nullopt; }
  std::optional<std::uint64_t> get_size() const override { return std::nullopt; }
  bool using_helper() const override { return false; }
  std::string get_status() const override { return "started"; }
  std::array<double, 3> get_progress() const override { return {0, 0, 0}; }
  bool get_active() const override { return true; }
  std::shared_ptr<IUploadResults> get_results() const override { return nullptr; }
  std::uint64_t get_counter() const override { return 0; }
};

// The overrides only make the class concrete: the test looks at its bases and calls none of these
// methods itself.
class FakeServer final : public IServer {
 public:
  std::string get_nickname() const override { return "nick"; }
  std::string get_name() const override { return "name"; }
  std::string get_longname() const override { return "longname"; }
  Bytes get_serverid() const override { return to_bytes("v0-id"); }
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  std::shared_ptr<IStorageServer> get_storage_server() const override { return nullptr; }
  Bytes get_lease_seed() const override { return {}; }
  std::optional<VersionMessage> get_version() const override { return std::nullopt; }
};

TEST(Interfaces, ProvidesFollowsTheHierarchy) {
  auto status = std::make_shared<FakeUploadStatus>();
  // This conversion must find one unambiguous Interface base although the class inherits from two
  // interfaces. Two separate copies of that base would not compile.
  std::shared_ptr<Interface> record = status;
  EXPECT_TRUE(provides<IUploadStatus>(record));
  EXPECT_TRUE(provides<IPublishStatus>(record));
  EXPECT_FALSE(provides<IDownloadStatus>(record));
  EXPECT_FALSE(provides<IRetrieveStatus>(*record));
  // An empty pointer provides nothing, so the answer is false.
  EXPECT_FALSE(provides<IUploadStatus>(std::shared_ptr<Interface>()));

  FakeServer server;
  // The static type here is a base of IServer, so a true answer below has to come from the object
  // behind the pointer.
  const IDisplayableServer* displayable = &server;
  EXPECT_TRUE(provides<IServer>(displayable));
  // The server has a getter for an IStorageServer but does not inherit from one, and only
  // inheritance counts.
  EXPECT_FALSE(provides<IStorageServer>(displayable));
}

}  // namespace
}  // namespace merva
