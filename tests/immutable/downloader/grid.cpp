#include "tests/immutable/downloader/grid.hpp"

#include <filesystem>

#include "node/core/codec.hpp"
#include "node/core/errors.hpp"
#include "node/core/hashtree.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/core/uri_extension.hpp"
#include "node/crypto/aes.hpp"
#include "node/storage/immutable.hpp"
#include "node/util/hashutil.hpp"

namespace merva::immutable::downloader::testing {

namespace {

void put_be(Bytes& out, std::uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// A remote error as a lost connection gives it.
std::exception_ptr connection_lost(const std::string& name) {
  return std::make_exception_ptr(std::runtime_error("connection to " + name + " was lost"));
}

template <class T>
Deferred<T> answer(Mode mode, const std::string& name, std::function<T()> produce) {
  if (mode == Mode::hung) return Deferred<T>();
  if (mode == Mode::stopped) return fail<T>(connection_lost(name));
  Deferred<T> d;
  try {
    util::eventually([d, v = produce()]() mutable { d.callback(std::move(v)); });
  } catch (...) {
    util::eventually([d, f = std::current_exception()]() mutable { d.errback(f); });
  }
  return d;
}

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
    Mode mode = *mode_ == Mode::hung_reads ? Mode::hung : *mode_;
    if (operation == "read") {
      std::uint64_t offset = args.at(0).as_uint64();
      std::uint64_t length = args.at(1).as_uint64();
      reads_->emplace_back(offset, length);
      return answer<Value>(mode, name_, [=, this] { return Value(reader_->read(offset, length)); });
    }
    if (operation == "advise_corrupt_share") {
      Bytes reason = args.at(0).as_bytes();
      return answer<Value>(*mode_ == Mode::hung_reads ? Mode::up : mode, name_, [=, this] {
        reader_->advise_corrupt_share(reason);
        return Value();
      });
    }
    return fail<Value>(std::invalid_argument("no operation " + std::string(operation)));
  }

 private:
  std::shared_ptr<storage::BucketReader> reader_;
  std::shared_ptr<Mode> mode_;
  std::string name_;
  std::shared_ptr<std::vector<std::pair<std::uint64_t, std::uint64_t>>> reads_;
};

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
    ++*dyhb_;
    using Result = std::map<ShareNumber, std::shared_ptr<IRemoteReference>>;
    Mode mode = *mode_ == Mode::hung_reads ? Mode::up : *mode_;
    Bytes si(storage_index.begin(), storage_index.end());
    return answer<Result>(mode, name_, [this, si] {
      Result out;
      for (auto& [shnum, reader] : ss_->get_buckets(si)) {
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

Bytes pattern(std::uint64_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

EncodedFile encode_file(const Bytes& plaintext, unsigned k, unsigned n,
                        std::uint64_t max_segment_size, std::uint8_t key_fill) {
  EncodedFile file;
  file.plaintext = plaintext;
  Bytes key(16, key_fill);
  std::uint64_t size = plaintext.size();
  std::uint64_t segsize = div_ceil(std::min(max_segment_size, size), k) * k;
  file.segment_size = segsize;
  auto enc = crypto::aes::create_encryptor(key);
  Bytes ciphertext = crypto::aes::encrypt_data(enc, plaintext);

  std::uint64_t numsegs = div_ceil(size, segsize);
  std::uint64_t tail = size % segsize == 0 ? segsize : size % segsize;
  std::uint64_t padded_tail = div_ceil(tail, k) * k;
  CRSEncoder encoder;
  CRSEncoder tail_encoder;
  encoder.set_params(segsize, k, n);
  tail_encoder.set_params(padded_tail, k, n);

  std::vector<Bytes> data(n);                       // each share's data region
  std::vector<std::vector<Bytes>> block_hashes(n);  // per share, per segment
  std::vector<Bytes> segment_hashes;
  for (std::uint64_t seg = 0; seg < numsegs; ++seg) {
    bool last = seg + 1 == numsegs;
    std::uint64_t len = last ? tail : segsize;
    std::uint64_t input_len = last ? padded_tail : segsize;
    BytesView piece = BytesView(ciphertext).subspan(seg * segsize, len);
    segment_hashes.push_back(util::crypttext_segment_hash(piece));
    Bytes padded(piece.begin(), piece.end());
    padded.resize(input_len, 0);
    std::uint64_t bs = input_len / k;
    std::vector<Bytes> inputs;
    for (unsigned i = 0; i < k; ++i) {
      inputs.emplace_back(padded.begin() + i * bs, padded.begin() + (i + 1) * bs);
    }
    auto encoded = (last ? tail_encoder : encoder).encode_blocks(std::move(inputs), std::nullopt);
    for (unsigned i = 0; i < encoded.blocks.size(); ++i) {
      unsigned shnum = encoded.share_ids[i];
      append(data[shnum], encoded.blocks[i]);
      block_hashes[shnum].push_back(util::block_hash(encoded.blocks[i]));
    }
  }
  HashTree crypttext_tree(segment_hashes);
  std::vector<HashTree> block_trees;
  std::vector<Bytes> share_roots;
  for (unsigned i = 0; i < n; ++i) {
    block_trees.emplace_back(block_hashes[i]);
    share_roots.push_back(block_trees.back()[0]);
  }
  HashTree share_tree(share_roots);

  UEBData ueb;
  ueb["codec_name"] = to_bytes("crs");
  ueb["codec_params"] = encoder.get_serialized_params();
  ueb["tail_codec_params"] = tail_encoder.get_serialized_params();
  ueb["size"] = size;
  ueb["segment_size"] = segsize;
  ueb["num_segments"] = numsegs;
  ueb["needed_shares"] = std::uint64_t{k};
  ueb["total_shares"] = std::uint64_t{n};
  ueb["crypttext_hash"] = util::crypttext_hash(ciphertext);
  ueb["crypttext_root_hash"] = crypttext_tree[0];
  ueb["share_root_hash"] = share_tree[0];
  Bytes ueb_bytes = pack_extension(ueb);
  file.cap = std::make_shared<CHKFileURI>(key, util::uri_extension_hash(ueb_bytes), k, n, size);

  auto tree_bytes = [](const HashTree& t) {
    Bytes out;
    for (std::uint64_t i = 0; i < t.size(); ++i) append(out, t[i]);
    return out;
  };
  std::uint64_t region = crypttext_tree.size() * HASH_SIZE;
  for (unsigned i = 0; i < n; ++i) {
    auto needed = share_tree.needed_hashes(i, true);
    std::uint64_t o_data = 36;
    std::uint64_t o_plain = o_data + data[i].size();
    std::uint64_t o_crypt = o_plain + region;
    std::uint64_t o_block = o_crypt + region;
    std::uint64_t o_share = o_block + region;
    std::uint64_t o_ueb = o_share + needed.size() * 34;
    Bytes share;
    put_be(share, 1, 4);
    put_be(share, segsize / k, 4);
    put_be(share, data[i].size(), 4);
    for (auto o : {o_data, o_plain, o_crypt, o_block, o_share, o_ueb}) put_be(share, o, 4);
    append(share, data[i]);
    share.resize(share.size() + region, 0);
    append(share, tree_bytes(crypttext_tree));
    append(share, tree_bytes(block_trees[i]));
    for (auto idx : needed) {
      put_be(share, idx, 2);
      append(share, share_tree[idx]);
    }
    put_be(share, ueb_bytes.size(), 4);
    append(share, ueb_bytes);
    file.shares[i] = std::move(share);
  }
  return file;
}

GridServer::GridServer(std::string name, std::shared_ptr<storage::StorageServer> ss)
    : name_(std::move(name)), ss_(std::move(ss)) {
  adapter_ = std::make_shared<LocalStorageServer>(ss_, mode_, name_, reads_, dyhb_);
}

GridServer::~GridServer() = default;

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
    Bytes nodeid(20, static_cast<std::uint8_t>(i + 1));
    storage::StorageServerOptions options;
    options.free_space = [] { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); };
    auto ss = std::make_shared<storage::StorageServer>(dir_ / ("server-" + std::to_string(i)),
                                                       nodeid, options, loop_);
    servers_.push_back(std::make_shared<GridServer>("server-" + std::to_string(i), ss));
    list.push_back(servers_.back());
  }
  broker_ = std::make_shared<ListBroker>(std::move(list));
}

Grid::~Grid() = default;

void Grid::upload(const EncodedFile& file) {
  for (const auto& [shnum, share] : file.shares) {
    auto& ss = servers_.at(shnum % servers_.size())->storage();
    auto result = ss.allocate_buckets(file.cap->storage_index(), Bytes(32, 1), Bytes(32, 2),
                                      {static_cast<std::int64_t>(shnum)}, share.size());
    auto& writer = result.allocated.at(shnum);
    writer->write(0, share);
    writer->close();
  }
}

std::string Grid::share_path(const EncodedFile& file, ShareNumber shnum) const {
  auto& ss = servers_.at(shnum % servers_.size())->storage();
  for (const auto& [n, path] : ss.get_shares(file.cap->storage_index())) {
    if (n == shnum) return path;
  }
  throw std::logic_error("no such share");
}

void Grid::flip_bit(const EncodedFile& file, ShareNumber shnum, std::uint64_t offset) {
  storage::ShareFile sf(share_path(file, shnum));
  Bytes b = sf.read_share_data(offset, 1);
  b.at(0) ^= 0x01;
  sf.write_share_data(offset, b);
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
