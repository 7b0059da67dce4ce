/*
 * Encodes a plaintext into shares in memory, stores them in real storage servers on disk and
 * serves them to a downloader as if those servers were remote. Shares from encode_file go through
 * Grid::upload to the servers; a downloader then gets the servers from the broker, queries a
 * server's adapter for buckets and reads through those. Server, adapter and buckets share the
 * mode, the read log and the query counter by pointer, so a change of mode also reaches buckets
 * already handed out. Upload has to come before flip_bit and write_bytes, which change the stored
 * files directly.
 */
#include "tests/immutable/downloader/grid.hpp"

#include <filesystem>

#include "node/core/errors.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/storage/immutable.hpp"
#include "tests/immutable/downloader/memory_encode.hpp"

namespace merva::immutable::downloader::testing {

namespace {

// A remote error as a lost connection gives it.
std::exception_ptr connection_lost(const std::string& name) {
  return std::make_exception_ptr(std::runtime_error("connection to " + name + " was lost"));
}

// A hung call returns a Deferred that nothing will ever fire, and a stopped one returns a failure.
// Otherwise `produce` runs at once and its result is delivered on a later turn, so a change of
// mode does not touch an answer already on its way. `hung_reads` would pass as up here, so callers
// that can meet it translate it first.
template <class T>
Deferred<T> answer(Mode mode, const std::string& name, std::function<T()> produce) {
  if (mode == Mode::hung) return Deferred<T>();
  if (mode == Mode::stopped) return fail<T>(connection_lost(name));
  Deferred<T> d;
  try {
    // `produce` runs in the capture, inside the try, so what it throws reaches the handler below
    // and becomes a failed Deferred. Called in the lambda's body, it would throw into the event
    // loop instead.
    util::eventually([d, v = produce()]() mutable { d.callback(std::move(v)); });
  } catch (...) {
    util::eventually([d, f = std::current_exception()]() mutable { d.errback(f); });
  }
  return d;
}

// The client's handle on one stored share. It consults the shared mode at each call, not at the
// time it was handed out.
class LocalBucket : public IRemoteReference {
 public:
  LocalBucket(std::shared_ptr<storage::BucketReader> reader, std::shared_ptr<Mode> mode,
              std::string name,
              std::shared_ptr<std::vector<std::pair<std::uint64_t, std::uint64_t>>> reads)
      : reader_(std::move(reader)),
        mode_(std::move(mode)),
        name_(std::move(name)),
        reads_(std::move(reads)) {}

  Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override {
    // For reads, `hung_reads` means hung.
    Mode mode = *mode_ == Mode::hung_reads ? Mode::hung : *mode_;
    if (operation == "read") {
      std::uint64_t offset = args.at(0).as_uint64();
      std::uint64_t length = args.at(1).as_uint64();
      // Logged before the mode takes effect, so reads that hang or fail are in the log too.
      reads_->emplace_back(offset, length);
      // Capturing `this` needs no ownership, because `answer` runs the lambda before it returns or
      // not at all.
      return answer<Value>(mode, name_, [=, this] { return Value(reader_->read(offset, length)); });
    }
    if (operation == "advise_corrupt_share") {
      Bytes reason = args.at(0).as_bytes();
      // With only reads hung, a corruption report still goes through.
      return answer<Value>(*mode_ == Mode::hung_reads ? Mode::up : mode, name_, [=, this] {
        reader_->advise_corrupt_share(reason);
        return Value();
      });
    }
    // An unknown operation gives a failed Deferred, as a remote error would, not an exception at
    // the call.
    return fail<Value>(std::invalid_argument("no operation " + std::string(operation)));
  }

 private:
  std::shared_ptr<storage::BucketReader> reader_;
  std::shared_ptr<Mode> mode_;
  std::string name_;
  std::shared_ptr<std::vector<std::pair<std::uint64_t, std::uint64_t>>> reads_;
};

// Answers the version and share queries that a download makes. The other operations fail with a
// logic_error, so a download that strays into one of them gets an error.
class LocalStorageServer : public IStorageServer {
 public:
  LocalStorageServer(std::shared_ptr<storage::StorageServer> ss, std::shared_ptr<Mode> mode,
                     std::string name,
                     std::shared_ptr<std::vector<std::pair<std::uint64_t, std::uint64_t>>> reads,
                     std::shared_ptr<int> dyhb)
      : ss_(std::move(ss)),
        mode_(std::move(mode)),
        name_(std::move(name)),
        reads_(std::move(reads)),
        dyhb_(std::move(dyhb)) {}

  Deferred<VersionMessage> get_version() override {
    return answer<VersionMessage>(*mode_, name_, [this] { return ss_->get_version(); });
  }
  Deferred<AllocateBucketsResult> allocate_buckets(BytesView, BytesView, BytesView,
                                                   const std::set<ShareNumber>&, std::uint64_t,
                                                   std::shared_ptr<Interface>) override {
    return fail<AllocateBucketsResult>(std::logic_error("not used by downloads"));
  }
  Deferred<void> add_lease(BytesView, BytesView, BytesView) override {
    return fail<void>(std::logic_error("not used by downloads"));
  }
  Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> get_buckets(
      BytesView storage_index) override {
    // Counts the query whatever the mode, so queries to stopped or hung servers are included.
    ++*dyhb_;
    using Result = std::map<ShareNumber, std::shared_ptr<IRemoteReference>>;
    // A server with `hung_reads` still lists its shares, so a download finds them and then gets
    // stuck on the first read.
    Mode mode = *mode_ == Mode::hung_reads ? Mode::up : *mode_;
    Bytes si(storage_index.begin(), storage_index.end());
    return answer<Result>(mode, name_, [this, si] {
      Result out;
      for (auto& [shnum, reader] : ss_->get_buckets(si)) {
        // Passes on the shared mode and read log, not copies of their contents, so set_mode acts
        // on this bucket later and its reads show up in GridServer::reads.
        out[shnum] = std::make_shared<LocalBucket>(reader, mode_, name_, reads_);
      }
      return out;
    });
  }
  Deferred<ReadData> slot_readv(BytesView, const std::vector<ShareNumber>&,
                                const ReadVector&) override {
    return fail<ReadData>(std::logic_error("not used by downloads"));
  }
  Deferred<TestAndWriteResult> slot_testv_and_readv_and_writev(BytesView, const SlotSecrets&,
                                                               const TestAndWriteVectorsForShares&,
                                                               const ReadVector&) override {
    return fail<TestAndWriteResult>(std::logic_error("not used by downloads"));
  }
  Deferred<void> advise_corrupt_share(BytesView, BytesView, ShareNumber, BytesView) override {
    return fail<void>(std::logic_error("not used by downloads"));
  }

 private:
  std::shared_ptr<storage::StorageServer> ss_;
  std::shared_ptr<Mode> mode_;
  std::string name_;
  std::shared_ptr<std::vector<std::pair<std::uint64_t, std::uint64_t>>> reads_;
  std::shared_ptr<int> dyhb_;
};

// Offers the servers in a fixed order whatever the storage index. The mode is not consulted, so a
// stopped or hung server still counts as connected and the download has to discover the fault
// itself.
class ListBroker : public IStorageBroker {
 public:
  explicit ListBroker(std::vector<std::shared_ptr<IServer>> servers)
      : servers_(std::move(servers)) {}
  std::vector<std::shared_ptr<IServer>> get_servers_for_psi(BytesView) const override {
    return servers_;
  }
  ServerSet get_connected_servers() const override {
    return ServerSet(servers_.begin(), servers_.end());
  }
  ServerSet get_known_servers() const override { return get_connected_servers(); }
  std::set<Bytes> get_all_serverids() const override {
    std::set<Bytes> out;
    for (const auto& s : servers_) out.insert(s->get_serverid());
    return out;
  }
  std::optional<std::string> get_nickname_for_serverid(BytesView) const override {
    return std::nullopt;
  }

 private:
  std::vector<std::shared_ptr<IServer>> servers_;
};

}  // namespace

// Fills the buffer from a xorshift generator, so equal size and seed give equal bytes in every
// run.
Bytes pattern(std::uint64_t size, std::uint32_t seed) {
  Bytes out(size);
  // The added 1 lets seed 0 work: a state of zero would stay zero and give only zero bytes. Seed 0
  // starts at 1, the first round turns that into 270369, and its low byte, 33, is the first
  // output.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

EncodedFile encode_file(util::EventLoop& loop, const Bytes& plaintext, unsigned k, unsigned n,
                        std::uint64_t max_segment_size, std::uint8_t convergence_fill) {
  EncodedFile file;
  file.plaintext = plaintext;
  auto source = std::make_shared<Data>(plaintext, Bytes(32, convergence_fill));
  auto encoding = encode_into_memory(loop, source, {k, n, n, max_segment_size}, false);
  file.segment_size = encoding.encoder->get_param("segment_size").as_uint64();
  auto key = source->get_encryption_key();  // known by now: the encoder used it
  // The key comes as a Deferred, and value() below needs it to have fired.
  loop.run_until(key);
  // The cap holds the hash of the URI extension, so it can be built only after the encoding is
  // done.
  file.cap = std::make_shared<CHKFileURI>(key.value(), encoding.encoder->get_uri_extension_hash(),
                                          k, n, plaintext.size());
  // Moves the data out of the buckets, which are dropped with `encoding` on return.
  for (auto& [i, bucket] : encoding.buckets) file.shares[i] = std::move(bucket->data);
  return file;
}

GridServer::GridServer(std::string name, std::shared_ptr<storage::StorageServer> ss)
    : name_(std::move(name)), ss_(std::move(ss)) {
  // Built in the body, when the mode, read log and counter already exist through their default
  // initializers. The adapter gets the same pointers, which is how set_mode, reads and
  // dyhb_queries stay in step with it.
  adapter_ = std::make_shared<LocalStorageServer>(ss_, mode_, name_, reads_, dyhb_);
}

GridServer::~GridServer() = default;

// Takes the real server's version record and replaces one flag with the value from set_overrun. It
// answers in any mode, and the adapter's own get_version does not show the replaced flag.
std::optional<VersionMessage> GridServer::get_version() const {
  Value v = ss_->get_version();
  v.as_map()
      .at(Value(storage_protocol_v1()))
      .as_map()
      .insert_or_assign(Value(to_bytes("tolerates-immutable-read-overrun")), Value(overrun_));
  return v;
}

Grid::Grid(util::EventLoop& loop, unsigned num_servers) : loop_(loop) {
  std::vector<std::shared_ptr<IServer>> list;
  for (unsigned i = 0; i < num_servers; ++i) {
    // Server 0 gets twenty bytes of 01, server 1 twenty bytes of 02, so ids are distinct for up to
    // 256 servers.
    Bytes nodeid(20, static_cast<std::uint8_t>(i + 1));
    storage::StorageServerOptions options;
    // Reports a fixed 2^40 bytes free, so the space on the test machine plays no part.
    options.free_space = [] { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); };
    auto ss = std::make_shared<storage::StorageServer>(dir_ / ("server-" + std::to_string(i)),
                                                       nodeid, options, loop_);
    servers_.push_back(std::make_shared<GridServer>("server-" + std::to_string(i), ss));
    // The broker holds the same objects, so a mode set through Grid::server applies to what a
    // downloader sees.
    list.push_back(servers_.back());
  }
  broker_ = std::make_shared<ListBroker>(std::move(list));
}

Grid::~Grid() = default;

void Grid::upload(const EncodedFile& file) {
  for (const auto& [shnum, share] : file.shares) {
    // With 3 servers, share 5 goes to server 2 and shares 0 and 3 both to server 0. It writes to
    // the storage server directly, so upload works in any mode and leaves the counters alone.
    auto& ss = servers_.at(shnum % servers_.size())->storage();
    auto result = ss.allocate_buckets(file.cap->storage_index(), Bytes(32, 1), Bytes(32, 2),
                                      {static_cast<std::int64_t>(shnum)}, share.size());
    // Throws when the server gave no writer for this share, so a share that was not accepted stops
    // the test here.
    auto& writer = result.allocated.at(shnum);
    writer->write(0, share);
    writer->close();
  }
}

std::string Grid::share_path(const EncodedFile& file, ShareNumber shnum) const {
  // Must use the same modulo rule as upload, since only this one server is searched.
  auto& ss = servers_.at(shnum % servers_.size())->storage();
  for (const auto& [n, path] : ss.get_shares(file.cap->storage_index())) {
    if (n == shnum) return path;
  }
  throw std::logic_error("no such share");
}

void Grid::flip_bit(const EncodedFile& file, ShareNumber shnum, std::uint64_t offset) {
  storage::ShareFile sf(share_path(file, shnum));
  Bytes b = sf.read_share_data(offset, 1);
  // at() throws if the read came back empty. Flipping the same offset twice restores the byte.
  b.at(0) ^= 0x01;
  sf.write_share_data(offset, b);
}

void Grid::write_bytes(const EncodedFile& file, ShareNumber shnum, std::uint64_t offset,
                       BytesView data) {
  // Changes the file behind the server's back, so neither the mode nor the read log is involved.
  storage::ShareFile sf(share_path(file, shnum));
  sf.write_share_data(offset, data);
}

std::size_t Grid::advisories(unsigned i) const {
  std::size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(servers_.at(i)->storage().corruption_advisory_dir())) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace merva::immutable::downloader::testing
