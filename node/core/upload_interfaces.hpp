// Upload and download interfaces: the chain from a plaintext source
// (`IUploadable`) through a ciphertext source (`IEncryptedUploadable`) to the
// encoder (`IEncoder`) and the uploader's results, the peer selector, the
// mutable-upload source and the validating fetch proxy. The codec interfaces
// are in codec.hpp.
//
// Implemented by the immutable and mutable packages; loop-thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/cap_interfaces.hpp"
#include "node/core/interfaces.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/util/value.hpp"

namespace merva {

class IUploadStatus;  // client_interfaces.hpp

// What a source answers for get_all_encoding_parameters: the encoder uses
// exactly these values. The segment size is a multiple of k.
struct EncodingParameters {
  std::uint32_t k = 0;
  std::uint32_t happy = 0;
  std::uint32_t n = 0;
  std::uint64_t segment_size = 0;
};

// The defaults a source uses when it has no preference of its own (the keys
// "k", "happy", "n" and "max_segment_size" of the client's mapping).
struct DefaultEncodingParameters {
  std::uint32_t k = 3;
  std::uint32_t happy = 7;
  std::uint32_t n = 10;
  std::uint64_t max_segment_size = DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE;
};

// A plaintext source of an immutable upload. One pass only.
class IUploadable : public virtual Interface {
 public:
  // The source reports its key-hashing progress there.
  virtual void set_upload_status(std::shared_ptr<IUploadStatus> upload_status) = 0;
  // Effective only when called before every other operation.
  virtual void set_default_encoding_parameters(const DefaultEncodingParameters& params) = 0;
  // Called before any data is read.
  virtual Deferred<std::uint64_t> get_size() = 0;
  virtual Deferred<EncodingParameters> get_all_encoding_parameters() = 0;
  // The 16-byte AES key, the same on every call.
  virtual Deferred<Bytes> get_encryption_key() = 0;
  // The next `length` bytes (fewer only at the end of the data).
  virtual Deferred<std::vector<Bytes>> read(std::uint64_t length) = 0;
  virtual void close() = 0;
};

// A ciphertext source: what the encoder reads.
class IEncryptedUploadable : public virtual Interface {
 public:
  virtual void set_upload_status(std::shared_ptr<IUploadStatus> upload_status) = 0;
  virtual Deferred<std::uint64_t> get_size() = 0;
  virtual Deferred<EncodingParameters> get_all_encoding_parameters() = 0;
  // The 16-byte storage index.
  virtual Deferred<Bytes> get_storage_index() = 0;
  // The next `length` bytes of ciphertext (fewer only at the end); with
  // `hash_only` the bytes are hashed but not returned (the list is empty).
  virtual Deferred<std::vector<Bytes>> read_encrypted(std::uint64_t length, bool hash_only) = 0;
  virtual void close() = 0;
};

// The contents source of a mutable upload.
class IMutableUploadable : public virtual Interface {
 public:
  virtual Deferred<std::uint64_t> get_size() = 0;
  // Answers at once: the next `length` bytes, fewer at the end.
  virtual std::vector<Bytes> read(std::uint64_t length) = 0;
  virtual void close() = 0;
};

// Encodes, hashes and pushes the shares of one ciphertext source to a set of
// bucket writers, and yields the verify cap. It does not choose servers.
class IEncoder : public virtual Interface {
 public:
  // Asks `u` for its size, parameters and storage index; required before start.
  virtual Deferred<void> set_encrypted_uploadable(std::shared_ptr<IEncryptedUploadable> u) = 0;
  // "storage_index", "share_counts" ((needed, happy, total)), "num_segments",
  // "segment_size", "block_size", "share_size" or "serialized_params"; any
  // other name throws std::out_of_range.
  virtual Value get_param(std::string_view name) const = 0;
  // Share number (0 .. N-1) to writer; share number to the server ids.
  virtual void set_shareholders(
      std::map<ShareNumber, std::shared_ptr<IStorageBucketWriter>> shareholders,
      std::map<ShareNumber, std::set<Bytes>> servermap) = 0;
  // The verify cap, once every share, tree and URI extension block is written.
  virtual Deferred<std::shared_ptr<const IVerifierURI>> start() = 0;
};

// The outcome of an upload. A literal upload answers 0 or empty mappings
// where there is nothing to report.
class IUploadResults : public virtual Interface {
 public:
  virtual std::uint64_t get_file_size() const = 0;
  // The read cap string of the uploaded file.
  virtual Bytes get_uri() const = 0;
  virtual std::uint64_t get_ciphertext_fetched() const = 0;
  virtual std::uint64_t get_preexisting_shares() const = 0;
  virtual std::uint64_t get_pushed_shares() const = 0;
  virtual std::map<ShareNumber, ServerSet> get_sharemap() const = 0;
  virtual std::map<std::shared_ptr<IServer>, std::set<ShareNumber>> get_servermap() const = 0;
  // Step name ("total", "storage_index", "peer_selection", ...) to seconds.
  virtual std::map<std::string, double> get_timings() const = 0;
  // The mapping of the URI extension block made for the file.
  virtual ValueMap get_uri_extension_data() const = 0;
  virtual Bytes get_verifycapstr() const = 0;
};

class IUploader : public virtual Interface {
 public:
  virtual Deferred<std::shared_ptr<IUploadResults>> upload(
      std::shared_ptr<IUploadable> uploadable) = 0;
};

// Assigns the shares of one file to servers so as to maximise
// servers-of-happiness.
class IPeerSelector : public virtual Interface {
 public:
  // The server already holds that share (found before selection begins).
  virtual void add_peer_with_share(BytesView peerid, ShareNumber shnum) = 0;
  virtual void add_peers(const std::set<Bytes>& peerids) = 0;
  // Full: its shares still count, it gets no new ones.
  virtual void mark_readonly_peer(BytesView peerid) = 0;
  // Failed: its shares no longer count, it gets no new ones.
  virtual void mark_bad_peer(BytesView peerid) = 0;
  virtual std::map<ShareNumber, Bytes> get_share_placements() = 0;
};

// Fetches a thing and validates it; the result fires with the proxy itself.
class IValidatedThingProxy : public virtual Interface {
 public:
  virtual Deferred<std::shared_ptr<IValidatedThingProxy>> start() = 0;
};

// --- Declared without any provider or caller in the node ----------------------

class IDownloadTarget : public virtual Interface {
 public:
  virtual void open(std::uint64_t size) = 0;
  virtual void write(BytesView data) = 0;
  virtual void close() = 0;
  virtual void fail(std::exception_ptr why) = 0;
  virtual void register_canceller(std::function<void()> cb) = 0;
  virtual void finish() = 0;
};

class IDecoder : public virtual Interface {
 public:
  virtual void setup(std::shared_ptr<IDownloadTarget> outfile) = 0;
  virtual void set_shareholders(
      std::map<ShareNumber, std::shared_ptr<IStorageBucketReader>> shareholders) = 0;
  virtual Deferred<void> start() = 0;
};

class IDownloader : public virtual Interface {
 public:
  virtual Deferred<void> download(std::shared_ptr<const IURI> uri,
                                  std::shared_ptr<IDownloadTarget> target) = 0;
};

// A record of file size, servers used, server problems, server map and timings.
class IDownloadResults : public virtual Interface {};

}  // namespace merva
