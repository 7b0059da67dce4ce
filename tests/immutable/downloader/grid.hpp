// Test support for the downloader: immutable shares of a file made by the
// uploader's own Encoder (convergent key, AES, codec, hash trees, layout),
// real StorageServers in a temporary directory holding them, and the client-side
// objects over them: a storage server adapter that answers on later turns,
// server objects with their version record, and a broker. A server can be
// stopped (every call fails as a lost connection would) or hung (calls never
// answer), for the fault tests.
//
// Loop-thread only; tests use the test clock.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "node/core/storage_interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/downloader/common.hpp"
#include "node/storage/server.hpp"
#include "node/util/eventloop.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::immutable::downloader::testing {

struct EncodedFile {
  std::shared_ptr<const CHKFileURI> cap;
  Bytes plaintext;
  std::uint64_t segment_size = 0;
  std::map<ShareNumber, Bytes> shares;  // share data as the layout writes it
};

// Encrypts and encodes `plaintext` with the Encoder, as an upload does
// (segment size the smallest multiple of k not below min(max_segment_size,
// size)), into shares kept in memory; the key is convergent under a secret
// of 32 bytes `convergence_fill`. Runs `loop` until the encoding is done.
EncodedFile encode_file(util::EventLoop& loop, const Bytes& plaintext, unsigned k, unsigned n,
                        std::uint64_t max_segment_size = DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE,
                        std::uint8_t convergence_fill = 0x42);

Bytes pattern(std::uint64_t size, std::uint32_t seed = 1);

// The message of the failure `d` ended in; "" when it succeeded.
template <class T>
std::string failure_text(const Deferred<T>& d) {
  try {
    d.value();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

enum class Mode { up, stopped, hung, hung_reads };

class GridServer;

class Grid {
 public:
  Grid(util::EventLoop& loop, unsigned num_servers);
  ~Grid();

  // Stores share i of the file on server i % servers.
  void upload(const EncodedFile& file);
  std::shared_ptr<IStorageBroker> broker() const { return broker_; }
  GridServer& server(unsigned i) { return *servers_.at(i); }
  unsigned size() const { return static_cast<unsigned>(servers_.size()); }
  // The stored share data of a share (container header stripped).
  std::string share_path(const EncodedFile& file, ShareNumber shnum) const;
  // Flips one bit of byte `offset` of the stored share data.
  void flip_bit(const EncodedFile& file, ShareNumber shnum, std::uint64_t offset);
  // Overwrites stored share data from `offset` on.
  void write_bytes(const EncodedFile& file, ShareNumber shnum, std::uint64_t offset,
                   BytesView data);
  // Number of corruption advisories server i has recorded.
  std::size_t advisories(unsigned i) const;

 private:
  util::EventLoop& loop_;
  tests::TempDir dir_;
  std::vector<std::shared_ptr<GridServer>> servers_;
  std::shared_ptr<IStorageBroker> broker_;
};

class GridServer : public IServer {
 public:
  GridServer(std::string name, std::shared_ptr<storage::StorageServer> ss);
  ~GridServer() override;

  std::string get_nickname() const override { return name_; }
  std::string get_name() const override { return name_; }
  std::string get_longname() const override { return name_; }
  Bytes get_serverid() const override { return to_bytes(name_); }
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  std::shared_ptr<IStorageServer> get_storage_server() const override { return adapter_; }
  Bytes get_lease_seed() const override { return get_serverid(); }
  std::optional<VersionMessage> get_version() const override;

  void set_mode(Mode mode) { *mode_ = mode; }
  void set_overrun(bool tolerates) { overrun_ = tolerates; }
  storage::StorageServer& storage() { return *ss_; }
  // Every (offset, length) read from this server, in order.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& reads() const { return *reads_; }
  int dyhb_queries() const { return *dyhb_; }

 private:
  std::string name_;
  std::shared_ptr<storage::StorageServer> ss_;
  std::shared_ptr<Mode> mode_ = std::make_shared<Mode>(Mode::up);
  std::shared_ptr<std::vector<std::pair<std::uint64_t, std::uint64_t>>> reads_ =
      std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
  std::shared_ptr<int> dyhb_ = std::make_shared<int>(0);
  bool overrun_ = true;
  std::shared_ptr<IStorageServer> adapter_;
};

}  // namespace merva::immutable::downloader::testing
