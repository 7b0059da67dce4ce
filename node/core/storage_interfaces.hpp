// Storage-side interfaces: the client's view of a storage server over any
// transport (RPC or HTTPS), the servers known to the broker, the proxies that
// lay out one share over a remote bucket, and the small contracts the node's
// services share (statistics producers, address families, storage plug-ins).
//
// The classes that implement them live in the storage, broker and immutable
// packages. Every result marked asynchronous is a Deferred; loop-thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/core/interfaces.hpp"
#include "node/core/neighbour_types.hpp"
#include "node/util/bytes.hpp"
#include "node/util/connection_status.hpp"
#include "node/util/deferred.hpp"
#include "node/util/value.hpp"

namespace merva {

// Number of one share of a file: 0 .. N-1, N at most 256.
using ShareNumber = std::uint32_t;

// The answer of every get_version: a mapping from byte-string keys (protocol
// identifiers, "application-version") to values of any kind.
using VersionMessage = Value;

// Whether a version record's storage protocol entry has
// "tolerates-immutable-read-overrun" true: a read past the end of an
// immutable share answers with the bytes there are.
bool tolerates_immutable_read_overrun(const VersionMessage& version);

// A snapshot of one connection's state, made when asked for and never changed
// afterwards: plain data, so the record itself is the interface.
using IConnectionStatus = util::ConnectionStatus;

// A remote object as a caller uses it: operations by name, positional
// arguments, asynchronous results. The RPC layer's references provide it; the
// HTTPS storage adapter wraps its local bucket objects in it, so bucket
// writers and readers are called the same way over both transports.
class IRemoteReference : public virtual Interface {
 public:
  virtual Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) = 0;
};

// --- Storage server -----------------------------------------------------------

// One element of a test vector: `length` bytes at `offset` must equal
// `specimen` (the comparison is always equality; the RPC adapter sends the
// operator "eq").
struct TestVectorElement {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  Bytes specimen;
};
using TestVector = std::vector<TestVectorElement>;
// (offset, data) writes.
using DataVector = std::vector<std::pair<std::uint64_t, Bytes>>;

// The bytes of one write a client sends: in memory, or a range of a source
// (an MDMF writer's spool of blocks) that the transport reads as the socket
// takes it, so that a share need not be in memory to be written. The wire
// bytes are the same either way.
class WriteData {
 public:
  WriteData() : value_(Bytes()) {}
  WriteData(Bytes bytes) : value_(std::move(bytes)) {}               // NOLINT: plain bytes
  WriteData(util::SourcedBytes bytes) : value_(std::move(bytes)) {}  // NOLINT
  std::uint64_t size() const { return value_.size(); }
  // The bytes value a transport encodes (sourced bytes stay in their source).
  const Value& value() const& { return value_; }
  Value value() && { return std::move(value_); }
  // The bytes in memory, read from the source if need be: for servers in
  // the same process. SourceReadError when the source fails.
  Bytes read() const {
    return value_.is_sourced() ? value_.as_sourced().read() : value_.as_bytes();
  }

 private:
  Value value_;
};
// (offset, data) writes of a client.
using WriteVector = std::vector<std::pair<std::uint64_t, WriteData>>;
// (offset, length) reads.
using ReadVector = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The test, writes and new length of one share of a test-and-write.
struct TestAndWriteVectors {
  TestVector test;
  WriteVector write;
  std::optional<std::uint64_t> new_length;
};
using TestAndWriteVectorsForShares = std::map<ShareNumber, TestAndWriteVectors>;

// Share number to the data read, one byte string per element of the read vector.
using ReadData = std::map<ShareNumber, std::vector<Bytes>>;

// The three secrets of a mutable write.
struct SlotSecrets {
  Bytes write_enabler;
  Bytes renew_secret;
  Bytes cancel_secret;
};

// The answer of allocate_buckets. The writers are called as remote
// `RIBucketWriter` objects (write, close, abort).
struct AllocateBucketsResult {
  std::set<ShareNumber> alreadygot;
  std::map<ShareNumber, std::shared_ptr<IRemoteReference>> allocated;
};

// The answer of a test-and-write: whether every test passed (and so the
// writes were applied), and the data read before any write.
struct TestAndWriteResult {
  bool written = false;
  ReadData read_data;
};

// A storage server as the client uses it, over any transport. Each operation
// has the meaning of the `RIStorageServer` operation of the same name.
class IStorageServer : public virtual Interface {
 public:
  virtual Deferred<VersionMessage> get_version() = 0;
  // `canary` is any object of the caller; over RPC it travels as a reference
  // whose connection the server watches, over HTTPS it is not used.
  virtual Deferred<AllocateBucketsResult> allocate_buckets(BytesView storage_index,
                                                           BytesView renew_secret,
                                                           BytesView cancel_secret,
                                                           const std::set<ShareNumber>& sharenums,
                                                           std::uint64_t allocated_size,
                                                           std::shared_ptr<Interface> canary) = 0;
  virtual Deferred<void> add_lease(BytesView storage_index, BytesView renew_secret,
                                   BytesView cancel_secret) = 0;
  // Share number to a reader, called as a remote `RIBucketReader` (read,
  // advise_corrupt_share).
  virtual Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> get_buckets(
      BytesView storage_index) = 0;
  // An empty `shares` means every share.
  virtual Deferred<ReadData> slot_readv(BytesView storage_index,
                                        const std::vector<ShareNumber>& shares,
                                        const ReadVector& readv) = 0;
  virtual Deferred<TestAndWriteResult> slot_testv_and_readv_and_writev(
      BytesView storage_index, const SlotSecrets& secrets,
      const TestAndWriteVectorsForShares& tw_vectors, const ReadVector& r_vector) = 0;
  // `share_type` is "mutable" or "immutable".
  virtual Deferred<void> advise_corrupt_share(BytesView share_type, BytesView storage_index,
                                              ShareNumber shnum, BytesView reason) = 0;
};

// The client-side writer of one immutable share over a remote bucket writer.
// Every operation answers once the data is accepted. Data views need only
// live for the call, the writer copying what it queues, except a block's
// with an owner: the writer holds the owner instead, until the block is sent.
class IStorageBucketWriter : public virtual Interface {
 public:
  // The share's header: the first put of every share.
  virtual Deferred<void> put_header() = 0;
  // Every block has the block size except the last, which may be shorter.
  // `owner`, when set, keeps `data` valid and unchanged while it is held.
  virtual Deferred<void> put_block(std::uint64_t segmentnum, BytesView data,
                                   std::shared_ptr<const void> owner = nullptr) = 0;
  // The ciphertext hash tree (32-byte hashes).
  virtual Deferred<void> put_crypttext_hashes(const std::vector<Bytes>& hashes) = 0;
  // The block hash tree of this share.
  virtual Deferred<void> put_block_hashes(const std::vector<Bytes>& blockhashes) = 0;
  // The share hash chain: (node number, 32-byte hash).
  virtual Deferred<void> put_share_hashes(
      const std::vector<std::pair<std::uint32_t, Bytes>>& sharehashes) = 0;
  // The URI extension block, identical in every share of the file.
  virtual Deferred<void> put_uri_extension(BytesView data) = 0;
  // Finishes the share; until then a disconnect loses it.
  virtual Deferred<void> close() = 0;
  // Gives the share up. A failure of the remote abort is logged, never
  // delivered: the caller is already on its way out.
  virtual Deferred<void> abort() = 0;
};

// The client-side reader of one stored immutable share.
class IStorageBucketReader : public virtual Interface {
 public:
  // All blocks have `blocksize` bytes except the last (`size` bytes).
  virtual Deferred<Bytes> get_block_data(std::uint64_t blocknum, std::uint64_t blocksize,
                                         std::uint64_t size) = 0;
  virtual Deferred<std::vector<Bytes>> get_crypttext_hashes() = 0;
  virtual Deferred<std::vector<Bytes>> get_block_hashes(
      const std::set<std::uint64_t>& at_least_these = {}) = 0;
  virtual Deferred<std::vector<std::pair<std::uint32_t, Bytes>>> get_share_hashes() = 0;
  virtual Deferred<Bytes> get_uri_extension() = 0;
};

// --- Servers and the broker ---------------------------------------------------

// A server as status pages and check results show it.
class IDisplayableServer : public virtual Interface {
 public:
  virtual std::string get_nickname() const = 0;
  virtual std::string get_name() const = 0;
  virtual std::string get_longname() const = 0;
  // The server id (bytes). Every displayable server has one: the check
  // results key their records by it.
  virtual Bytes get_serverid() const = 0;
};

// One storage server as the client sees it.
class IServer : public virtual IDisplayableServer {
 public:
  // Begins connecting and keeps reconnecting; `trigger_cb` runs on a later
  // turn of the loop each time a connection is made.
  virtual void start_connecting(std::function<void()> trigger_cb) = 0;
  // Whether uploads may use this server.
  virtual bool upload_permitted() const = 0;
  // The storage server once connected at least once, else null.
  virtual std::shared_ptr<IStorageServer> get_storage_server() const = 0;
  // The input of this server's lease secrets (the tub id of its FURL, over
  // either protocol).
  virtual Bytes get_lease_seed() const = 0;
  // The server's version record once known, without a round trip.
  virtual std::optional<VersionMessage> get_version() const = 0;
  // What that record says of reads past the end of an immutable share
  // (false while it is unknown). A download asks it of every share's
  // server: servers that keep their record answer without copying it.
  virtual bool tolerates_immutable_read_overrun() const {
    auto version = get_version();
    return version && merva::tolerates_immutable_read_overrun(*version);
  }
};

using ServerSet = std::set<std::shared_ptr<IServer>>;

// The client's table of storage servers.
class IStorageBroker : public virtual Interface {
 public:
  // The servers in the order of the peer-selection index.
  virtual std::vector<std::shared_ptr<IServer>> get_servers_for_psi(
      BytesView peer_selection_index) const = 0;
  virtual ServerSet get_connected_servers() const = 0;
  virtual ServerSet get_known_servers() const = 0;
  virtual std::set<Bytes> get_all_serverids() const = 0;
  // None when the broker holds no server of that id.
  virtual std::optional<std::string> get_nickname_for_serverid(BytesView serverid) const = 0;
};

// --- Mutable share writers ----------------------------------------------------

// The writer of one mutable share on one server during a publish. The put
// operations queue; `finish_publishing` sends.
class IMutableSlotWriter : public virtual Interface {
 public:
  // A ready checkstring.
  virtual void set_checkstring(BytesView checkstring) = 0;
  // A checkstring built from a sequence number, root hash and salt.
  virtual void set_checkstring(std::uint64_t seqnum, BytesView root_hash, BytesView salt) = 0;
  virtual Bytes get_checkstring() const = 0;
  virtual Deferred<void> put_block(BytesView data, std::uint64_t segnum, BytesView salt) = 0;
  virtual Deferred<void> put_encprivkey(BytesView encprivkey) = 0;
  virtual Deferred<void> put_blockhashes(const std::vector<Bytes>& blockhashes) = 0;
  virtual Deferred<void> put_sharehashes(const std::map<std::uint32_t, Bytes>& sharehashes) = 0;
  virtual Bytes get_signable() const = 0;
  virtual Deferred<void> put_signature(BytesView signature) = 0;
  virtual Deferred<void> put_verification_key(BytesView verification_key) = 0;
  // Writes what remains; the server's answer of the test-and-write.
  virtual Deferred<TestAndWriteResult> finish_publishing() = 0;
};

// --- Shared service contracts -------------------------------------------------

// A source of statistics: dotted names (such as "storage_server.allocated")
// to numbers.
class IStatsProducer : public virtual Interface {
 public:
  virtual ValueMap get_stats() const = 0;
};

// A storage server that can be announced: the data clients need to reach it,
// and the remote object that serves it.
class IAnnounceableStorageServer : public virtual Interface {
 public:
  // A mapping that can be written as JSON (may be empty).
  virtual const Value& announcement() const = 0;
  virtual std::shared_ptr<Interface> storage_server() const = 0;
};

// A storage plug-in carried over the RPC protocol; no plug-in is part of the
// node.
class IRpcStoragePlugin : public virtual Interface {
 public:
  // Unique among plug-ins, made of URL path-segment characters.
  virtual std::string name() const = 0;
  virtual Deferred<std::shared_ptr<IAnnounceableStorageServer>> get_storage_server(
      const std::map<std::string, std::string>& configuration,
      std::function<std::shared_ptr<storage::StorageServer>()> get_anonymous_storage_server) = 0;
  // `get_rref` gives the reference to the server half on the current
  // connection, or null while there is none.
  virtual std::shared_ptr<IStorageServer> get_storage_client(
      const NodeConfig& configuration, const Value& announcement,
      std::function<std::shared_ptr<IRemoteReference>()> get_rref) = 0;
  virtual std::shared_ptr<web::Resource> get_client_resource(const NodeConfig& configuration) = 0;
};

// Support for one address family (Tor and I2P count as families).
class IAddressFamily : public virtual Interface {
 public:
  // An endpoint description on which the node can listen.
  virtual std::string get_listener() = 0;
  // The endpoint for outgoing connections of this family.
  virtual std::shared_ptr<ClientEndpoint> get_client_endpoint() = 0;
};

}  // namespace merva
