// Share data layout: header packing and parsing, the batched writer and the
// region reader. See layout.hpp.
#include "node/immutable/layout.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <span>

#include "node/core/errors.hpp"
#include "node/core/hashtree.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/base32.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/log.hpp"
#include "node/util/sourced_bytes.hpp"
#include "node/util/waiters.hpp"

namespace merva::immutable {

namespace {

// Big-endian fields of `width` bytes.
void put_field(Bytes& out, std::uint64_t value, unsigned width) {
  // Starts at the top byte and works down, so 0x0102 in a field of 2 bytes is appended as 01 02.
  // Bits above `width` bytes are dropped without notice, so callers have to check the range first:
  // lay_out against field_max, put_share_hashes against 0xffff.
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// The inverse of put_field. It does not check that `in` reaches `at + width`, so each caller tests
// the size of its data before it calls this.
std::uint64_t get_field(BytesView in, std::uint64_t at, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value = (value << 8) | in[at + i];
  return value;
}

// a + b and a * b, or none on overflow of 64 bits.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// make_write_bucket_proxy catches this exception type to move from version 1 to version 2, so a
// size that does not fit has to be reported through here and not as a PreconditionError.
[[noreturn]] void too_large(const char* what) {
  throw FileTooLargeError(std::string("This file is too large to be uploaded (") + what + ").");
}

// The pattern may use up to two %llu fields. Text beyond 255 characters is cut off.
std::string format_text(const char* pattern, unsigned long long a, unsigned long long b) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

// For calls that break the writer's contract, such as a wrong order, a wrong size or a missing
// remote end. It throws straight out of the put or close, so the caller gets an exception and not
// a failed Deferred.
[[noreturn]] void programming_error(std::string what) {
  throw util::PreconditionError("WriteBucketProxy: " + what);
}

}  // namespace

RidiculouslyLargeURIExtensionBlock::RidiculouslyLargeURIExtensionBlock(std::uint64_t length_in)
    : LayoutInvalid(std::to_string(length_in)), length(length_in) {}

ShareVersionIncompatible::ShareVersionIncompatible(std::uint64_t version_in)
    : LayoutInvalid(std::to_string(version_in)), version(version_in) {}

// --- WriteBucketProxy ----------------------------------------------------------

WriteBucketProxy::WriteBucketProxy(std::shared_ptr<IRemoteReference> rref,
                                   std::shared_ptr<IServer> server, std::uint64_t data_size,
                                   std::uint64_t block_size, std::uint64_t num_segments,
                                   std::uint64_t num_share_hashes, std::uint64_t uri_extension_size,
                                   std::uint64_t batch_size)
    : WriteBucketProxy(1, std::move(rref), std::move(server), data_size, block_size, num_segments,
                       num_share_hashes, uri_extension_size, batch_size) {}

// Both public writers end up here, with version 1 or 2 choosing the field width. The layout is
// computed during construction, so a share that does not fit throws FileTooLargeError before a
// writer exists and before anything is sent.
WriteBucketProxy::WriteBucketProxy(unsigned version, std::shared_ptr<IRemoteReference> rref,
                                   std::shared_ptr<IServer> server, std::uint64_t data_size,
                                   std::uint64_t block_size, std::uint64_t num_segments,
                                   std::uint64_t num_share_hashes, std::uint64_t uri_extension_size,
                                   std::uint64_t batch_size)
    : rref_(std::move(rref)),
      server_(std::move(server)),
      version_(version),
      fieldsize_(version == 1 ? FIELDSIZE : WriteBucketProxy_v2::FIELDSIZE),
      data_size_(data_size),
      block_size_(block_size),
      num_segments_(num_segments),
      uri_extension_size_(uri_extension_size),
      batch_size_(batch_size) {
  lay_out(num_share_hashes);
}

WriteBucketProxy_v2::WriteBucketProxy_v2(std::shared_ptr<IRemoteReference> rref,
                                         std::shared_ptr<IServer> server, std::uint64_t data_size,
                                         std::uint64_t block_size, std::uint64_t num_segments,
                                         std::uint64_t num_share_hashes,
                                         std::uint64_t uri_extension_size, std::uint64_t batch_size)
    : WriteBucketProxy(2, std::move(rref), std::move(server), data_size, block_size, num_segments,
                       num_share_hashes, uri_extension_size, batch_size) {}

// Fixes the place of each region and packs the header. The order is header, data, plaintext hash
// tree, crypttext hash tree, block hashes, share hashes, then the URI extension with its length
// field. Each region starts where the one before it ends, and the puts rely on that because writes
// must follow each other without a gap.
void WriteBucketProxy::lay_out(std::uint64_t num_share_hashes) {
  // The largest value a field holds: 2^32 - 1 or 2^64 - 1.
  const std::uint64_t field_max =
      fieldsize_ == 4 ? std::numeric_limits<std::uint32_t>::max() : ~std::uint64_t{0};
  // Version 2 fails only on overflow of the 64-bit arithmetic itself.
  if (block_size_ > field_max || data_size_ > field_max ||
      (fieldsize_ == 8 && (block_size_ == field_max || data_size_ == field_max))) {
    too_large("data_size");
  }
  // Keeps `2 * leaves - 1` within 64 bits: with 2^62 leaves it is 2^63 - 1.
  if (num_segments_ > (std::uint64_t{1} << 62)) too_large("offsets");
  const std::uint64_t leaves = roundup_pow2(num_segments_);
  // A full binary tree over L leaves has 2L - 1 nodes. Three segments are rounded up to 4 leaves,
  // so each of the three segment hash trees takes 7 hashes.
  auto segment_hashes = mul(2 * leaves - 1, HASH_SIZE);
  auto share_hashes = mul(num_share_hashes, SHARE_HASH_ENTRY_SIZE);
  if (!segment_hashes || !share_hashes) too_large("offsets");
  segment_hash_size_ = *segment_hashes;
  share_hashes_size_ = *share_hashes;

  const std::uint64_t header_size = fieldsize_ == 4 ? 36 : 68;
  std::optional<std::uint64_t> at = header_size;
  offsets_.data = *at;
  at = add(*at, data_size_);
  // The comma keeps both assignments under the `if`: the region's offset is stored and `at` moves
  // to its end. After an overflow `at` is empty, the remaining steps are skipped, and the check
  // below reports it.
  if (at) offsets_.plaintext_hash_tree = *at, at = add(*at, segment_hash_size_);
  if (at) offsets_.crypttext_hash_tree = *at, at = add(*at, segment_hash_size_);
  if (at) offsets_.block_hashes = *at, at = add(*at, segment_hash_size_);
  if (at) offsets_.share_hashes = *at, at = add(*at, share_hashes_size_);
  // At this point `at` is the offset of the URI extension, the largest offset the header stores.
  // If it fits the field width, the smaller offsets before it fit too.
  if (!at || *at > field_max) too_large("offsets");
  offsets_.uri_extension = *at;
  // The end of the share is not stored in the header, so it has to fit 64 bits but not field_max.
  // The first addition is for the length field in front of the URI extension block.
  auto allocated = add(*at, fieldsize_);
  if (allocated) allocated = add(*allocated, uri_extension_size_);
  if (!allocated) too_large("offsets");
  allocated_size_ = *allocated;

  header_.reserve(header_size);
  // The version takes 4 bytes in both formats, so a reader can find it before it knows the field
  // width. Eight fields follow, giving 4 + 8 * 4 = 36 bytes for version 1 and 4 + 8 * 8 = 68 for
  // version 2, which must agree with header_size.
  put_field(header_, version_, 4);
  for (std::uint64_t value : {block_size_, data_size_, offsets_.data, offsets_.plaintext_hash_tree,
                              offsets_.crypttext_hash_tree, offsets_.block_hashes,
                              offsets_.share_hashes, offsets_.uri_extension}) {
    put_field(header_, value, fieldsize_);
  }
}

// Prefers version 1 and takes version 2 when the sizes or offsets do not fit 32 bits. A share too
// large for version 2 as well still throws FileTooLargeError to the caller.
std::shared_ptr<WriteBucketProxy> make_write_bucket_proxy(
    std::shared_ptr<IRemoteReference> rref, std::shared_ptr<IServer> server,
    std::uint64_t data_size, std::uint64_t block_size, std::uint64_t num_segments,
    std::uint64_t num_share_hashes, std::uint64_t uri_extension_size) {
  try {
    // The pointers are copied here and not moved, because the fallback below needs them again if
    // this constructor throws.
    return std::make_shared<WriteBucketProxy>(rref, server, data_size, block_size, num_segments,
                                              num_share_hashes, uri_extension_size);
  } catch (const FileTooLargeError&) {
    return std::make_shared<WriteBucketProxy_v2>(std::move(rref), std::move(server), data_size,
                                                 block_size, num_segments, num_share_hashes,
                                                 uri_extension_size);
  }
}

std::string WriteBucketProxy::get_servername() const {
  return server_ ? server_->get_name() : std::string();
}

Bytes WriteBucketProxy::get_peerid() const { return server_ ? server_->get_serverid() : Bytes(); }

std::string WriteBucketProxy::repr() const {
  return "<WriteBucketProxy for node '" + get_servername() + "'>";
}

// The one place where the writer turns a missing remote end into a PreconditionError. abort does
// not use it, since there is nothing to abort without a remote end.
IRemoteReference& WriteBucketProxy::remote() const {
  if (!rref_) programming_error("no remote bucket writer to write to");
  return *rref_;
}

// The sum is checked for overflow first, so a huge offset cannot wrap round to a small number and
// pass the comparison.
void WriteBucketProxy::check_region_end(std::uint64_t offset, std::uint64_t length,
                                        std::uint64_t limit, std::string_view what) const {
  auto end = add(offset, length);
  if (!end || *end > limit) {
    programming_error(std::string(what) + " of " + std::to_string(length) + " bytes at " +
                      std::to_string(offset) + " runs past " + std::to_string(limit));
  }
}

// Has to be the first put: write_parts accepts offset 0 only while nothing has been queued or
// sent.
Deferred<void> WriteBucketProxy::put_header() { return write(0, header_); }

// Blocks must come in segment order, right after the header, because write_parts takes data only
// at the current end of the share. With an `owner` the bytes are not copied, so the owner must
// keep them alive and unchanged until the transport has let go of them. Without one they are
// copied before this returns.
Deferred<void> WriteBucketProxy::put_block(std::uint64_t segmentnum, BytesView data,
                                           std::shared_ptr<const void> owner) {
  if (segmentnum >= num_segments_) {
    programming_error("segment " + std::to_string(segmentnum) + " of " +
                      std::to_string(num_segments_));
  }
  const std::uint64_t offset = offsets_.data + block_size_ * segmentnum;
  check_region_end(offset, data.size(), offsets_.uri_extension, "block");
  // All blocks but the last are full. With 250 bytes of data, blocks of 100 and 3 segments, blocks
  // 0 and 1 hold 100 bytes and block 2 holds 250 - 200 = 50.
  const std::uint64_t expected =
      segmentnum + 1 < num_segments_ ? block_size_ : data_size_ - block_size_ * (num_segments_ - 1);
  if (data.size() != expected) {
    programming_error("block " + std::to_string(segmentnum) + " has " +
                      std::to_string(data.size()) + " bytes, not " + std::to_string(expected));
  }
  return write(offset, data, std::move(owner));
}

// Checks that the hashes fill exactly one segment hash tree and returns views of them. The views
// borrow from `hashes`; that is enough because write_parts, called without an owner, copies the
// bytes before it returns.
std::vector<BytesView> WriteBucketProxy::hash_region(const std::vector<Bytes>& hashes,
                                                     std::uint64_t offset, std::uint64_t limit,
                                                     std::string_view what) const {
  std::vector<BytesView> views;
  views.reserve(hashes.size());
  std::uint64_t total = 0;
  for (const Bytes& h : hashes) {
    views.emplace_back(h);
    total += h.size();
  }
  if (total != segment_hash_size_) {
    programming_error(std::string(what) + " of " + std::to_string(total) + " bytes, not " +
                      std::to_string(segment_hash_size_));
  }
  check_region_end(offset, total, limit, what);
  return views;
}

// The hashes are checked before the zeros are queued, so a list of the wrong size throws with the
// writer's state unchanged.
Deferred<void> WriteBucketProxy::put_crypttext_hashes(const std::vector<Bytes>& hashes) {
  std::vector<BytesView> views =
      hash_region(hashes, offsets_.crypttext_hash_tree, offsets_.block_hashes, "crypttext hashes");
  // The plaintext hash tree region is reserved and stays zero. Both writes are
  // queued now, in byte order; the put succeeds once both have.
  Bytes zeros(segment_hash_size_, 0);
  // The zeros must go first: they move the end of the share up to crypttext_hash_tree, where the
  // next write has to start. `zeros` may go out of scope afterwards since the write copies it.
  Deferred<void> first = write(offsets_.plaintext_hash_tree, zeros);
  Deferred<void> second = write_parts(offsets_.crypttext_hash_tree, views);
  return util::gatherResults(std::vector<Deferred<void>>{first, second});
}

Deferred<void> WriteBucketProxy::put_block_hashes(const std::vector<Bytes>& blockhashes) {
  return write_parts(offsets_.block_hashes, hash_region(blockhashes, offsets_.block_hashes,
                                                        offsets_.share_hashes, "block hashes"));
}

// Packs each entry as a 2-byte index followed by the hash, the form get_share_hashes takes apart.
// The total must equal the size reserved from num_share_hashes at construction, so the number of
// entries cannot change later.
Deferred<void> WriteBucketProxy::put_share_hashes(
    const std::vector<std::pair<std::uint32_t, Bytes>>& sharehashes) {
  Bytes packed;
  packed.reserve(sharehashes.size() * SHARE_HASH_ENTRY_SIZE);
  for (const auto& [index, hash] : sharehashes) {
    // The index has to fit its 2 bytes, and a hash of another length would shift all the entries
    // after it.
    if (index > 0xffff || hash.size() != HASH_SIZE) {
      programming_error("share hash entry " + std::to_string(index) + " of " +
                        std::to_string(hash.size()) + " bytes");
    }
    put_field(packed, index, 2);
    append(packed, hash);
  }
  if (packed.size() != share_hashes_size_) {
    programming_error("share hashes of " + std::to_string(packed.size()) + " bytes, not " +
                      std::to_string(share_hashes_size_));
  }
  check_region_end(offsets_.share_hashes, packed.size(), offsets_.uri_extension, "share hashes");
  return write(offsets_.share_hashes, packed);
}

// Writes the length in a field of 4 or 8 bytes, then the block. The size was fixed at construction
// because it is part of the allocated size, and this is the last region, so close can follow.
Deferred<void> WriteBucketProxy::put_uri_extension(BytesView data) {
  if (data.size() != uri_extension_size_) {
    programming_error("URI extension block of " + std::to_string(data.size()) + " bytes, not " +
                      std::to_string(uri_extension_size_));
  }
  Bytes length;
  put_field(length, data.size(), fieldsize_);
  return write_parts(offsets_.uri_extension, {BytesView(length), data});
}

Deferred<void> WriteBucketProxy::write(std::uint64_t offset, BytesView data,
                                       std::shared_ptr<const void> owner) {
  return write_parts(offset, {data}, std::move(owner));
}

// Appends to the share. Data is collected until at least batch_size_ bytes are queued and then
// goes out as one remote write. With a batch size of 1000, a put of 900 bytes just waits, and a
// further 200 sends all 1100 together. Success therefore means that the data was accepted, not
// that the server has stored it; close is what waits for the answers.
Deferred<void> WriteBucketProxy::write_parts(std::uint64_t offset,
                                             const std::vector<BytesView>& parts,
                                             std::shared_ptr<const void> owner) {
  // The end of the share counts both what was handed to the transport and what still waits here.
  // Requiring `offset` to equal it rules out gaps, overlaps and repeated puts.
  const std::uint64_t end = sent_ + queued_size_;
  if (offset != end) {
    programming_error("write at " + std::to_string(offset) + ", but the share ends at " +
                      std::to_string(end));
  }
  std::uint64_t total = 0;
  for (BytesView part : parts) total += part.size();
  // The subtraction cannot wrap, since this same check has kept `end` within the allocated size on
  // each earlier write.
  if (total > allocated_size_ - end) {
    programming_error("write of " + std::to_string(total) + " bytes at " + std::to_string(offset) +
                      " past the allocated " + std::to_string(allocated_size_));
  }
  // Each run holds its own reference to the owner, so the bytes live as long as the batch that
  // carries them.
  if (owner) {
    for (BytesView part : parts) {
      if (!part.empty()) queued_.push_back(Run{part, owner});
    }
  } else if (total > 0) {
    // Headers, hashes and the URI extension: small, and the caller's.
    auto copy = std::make_shared<Bytes>();
    copy->reserve(total);
    for (BytesView part : parts) append(*copy, part);
    // The view points into the buffer that the same run owns, so the two are released together.
    queued_.push_back(Run{BytesView(*copy), copy});
  }
  queued_size_ += total;
  if (queued_size_ < batch_size_) return succeed();
  return send_queued();
}

// The data of one remote write: the runs queued for it, one after another.
// Read by the transport, on its own thread, and let go of there.
class WriteBucketProxy::Batch final : public util::IByteSource {
 public:
  // Records where each run starts within the batch. Runs of 4, 10 and 6 bytes get the starts 0, 4
  // and 14, and the size is 20.
  explicit Batch(std::vector<Run> runs) : runs_(std::move(runs)) {
    starts_.reserve(runs_.size());
    std::uint64_t at = 0;
    for (const Run& run : runs_) {
      starts_.push_back(at);
      at += run.view.size();
    }
    size_ = at;
  }
  std::uint64_t size() const { return size_; }

  // Fills `out` piece by piece, because one view ends at the end of its run. An empty view here
  // means that the read goes past the batch, which has to throw or the loop would not end.
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      const BytesView v = view_at(offset + done, out.size() - done);
      if (v.empty()) {
        throw util::SourceReadError("a read past the " + std::to_string(size_) +
                                    " bytes of a share write");
      }
      std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(done));
      done += v.size();
    }
  }

  // May return fewer bytes than asked for, up to the end of one run. With starts 0, 4 and 14 and a
  // size of 20, offset 15 falls in the third run at position 1, so 5 bytes come back even if 100
  // were wanted.
  BytesView view_at(std::uint64_t offset, std::uint64_t length) const override {
    if (offset >= size_ || length == 0) return {};
    // The last run starting at or before `offset`.
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset) - 1;
    const Run& run = runs_[static_cast<std::size_t>(it - starts_.begin())];
    const auto at = static_cast<std::size_t>(offset - *it);
    return run.view.subspan(
        at, static_cast<std::size_t>(std::min<std::uint64_t>(length, run.view.size() - at)));
  }

 private:
  std::vector<Run> runs_;
  std::vector<std::uint64_t> starts_;
  std::uint64_t size_ = 0;
};

// Hands the whole queue to the transport as one write at `sent_`. The Deferred it returns is about
// room for more writes, not about the answer to this one.
Deferred<void> WriteBucketProxy::send_queued() {
  const std::uint64_t offset = sent_;
  // The position moves on before the failure check. Puts made after a failed write still pass the
  // order check and so report that failure, not a programming error.
  sent_ += queued_size_;
  auto batch = std::make_shared<const Batch>(std::move(queued_));
  queued_ = std::vector<Run>();
  queued_size_ = 0;
  // Taken now because `batch` is moved into the arguments below.
  const std::uint64_t size = batch->size();
  // After one failed write no more data is sent; the queued bytes are dropped.
  if (wire_->failure) return fail<void>(wire_->failure);
  std::vector<Value> args;
  args.reserve(2);
  args.emplace_back(offset);
  args.emplace_back(util::SourcedBytes{std::move(batch), 0, size});
  IRemoteReference& rref = remote();
  // A call that throws at once is turned into a failed answer, so it is counted and recorded in
  // the same way as a failure that arrives later.
  Deferred<Value> answer = [&] {
    try {
      return rref.call_remote("write", std::move(args));
    } catch (...) {
      return fail<Value>(std::current_exception());
    }
  }();
  // Counted before the callbacks are attached, so that an answer which is already there cannot
  // take the count below zero. The callbacks hold `wire_` and not the writer, which may be gone
  // when the answer comes.
  ++wire_->unanswered;
  // The answer's failure is kept for the puts and the close that follow.
  (void)answer.then([wire = wire_](Value) { wire->answered(nullptr); },
                    [wire = wire_](std::exception_ptr why) { wire->answered(why); });
  return wire_->room(false);
}

// Keeps the first failure; later ones do not replace it. Puts waiting for room are released once
// fewer than WRITES_IN_FLIGHT writes are unanswered, and a close once none are. A failure releases
// both groups at once, whatever the count.
void WriteBucketProxy::Wire::answered(std::exception_ptr why) {
  --unanswered;
  if (why && !failure) failure = why;
  if (failure || unanswered < WRITES_IN_FLIGHT) util::fire_waiters(waiting, failure);
  if (failure || unanswered == 0) util::fire_waiters(draining, failure);
}

// Without `drain` it waits while WRITES_IN_FLIGHT or more writes are unanswered, which holds back
// a caller that waits for its puts. With `drain` a single unanswered write is enough to wait. A
// failure already recorded is returned at once, so puts and close see it even if they did not
// cause it.
Deferred<void> WriteBucketProxy::Wire::room(bool drain) {
  if (failure) return fail<void>(failure);
  if (unanswered < (drain ? 1 : WRITES_IN_FLIGHT)) return succeed();
  Deferred<void> d;
  (drain ? draining : waiting).push_back(d);
  return d;
}

// Sends what is left in the queue, waits for the outstanding writes and then closes the remote
// bucket. The share must be complete: the bytes sent and queued together have to equal the
// allocated size, or it throws before anything is sent.
Deferred<void> WriteBucketProxy::close() {
  const std::uint64_t written = sent_ + queued_size_;
  if (written != allocated_size_) {
    programming_error("close after " + std::to_string(written) + " of " +
                      std::to_string(allocated_size_) + " allocated bytes");
  }
  (void)remote();  // a writer without a remote end cannot close
  // The last batch is usually smaller than batch_size_, so it has to be sent here.
  Deferred<void> flushed = queued_size_ == 0 ? succeed() : send_queued();
  auto rref = rref_;
  // Closed only once every write was answered, none of them with a failure.
  return flushed.then([wire = wire_, rref]() {
    // The remote reference is captured by value, so the close can still go out if the writer is
    // destroyed during the wait.
    return wire->room(true).then(
        [rref]() { return rref->call_remote("close", {}).then([](Value) {}); });
  });
}

// Does not wait for unanswered writes or send the queue. A failed answer is logged and then counts
// as success, so a caller that is cleaning up after another error does not get a second one.
Deferred<void> WriteBucketProxy::abort() {
  if (!rref_) return succeed();
  return rref_->call_remote("abort", {})
      .then([](Value) {},
            [](std::exception_ptr failure) {
              util::err(failure, "Error from remote call to abort an immutable write bucket", {},
                        {.level = util::LogLevel::UNUSUAL});
            });
}

// --- ReadBucketProxy -----------------------------------------------------------

ReadBucketProxy::ReadBucketProxy(std::shared_ptr<IRemoteReference> rref,
                                 std::shared_ptr<IServer> server, Bytes storage_index)
    : rref_(std::move(rref)),
      server_(std::move(server)),
      storage_index_(std::move(storage_index)),
      header_(std::make_shared<Header>()) {}

// The object's address tells apart two readers for the same server and storage index.
std::string ReadBucketProxy::repr() const {
  char identity[32];
  std::snprintf(identity, sizeof identity, "%p", static_cast<const void*>(this));
  return std::string("<ReadBucketProxy ") + identity + " to peer ['" +
         (server_ ? server_->get_name() : std::string()) + "'] SI '" +
         to_text(util::b2a(storage_index_)) + "'>";
}

namespace {
// Reads the version first, since it decides the width of the other fields and the length of the
// header. Nothing is stored in the outputs until the length checks have passed. The offsets are
// taken as they are; region_length and the overflow checks look at them when a region is read.
void parse_header(BytesView data, ShareOffsets& offsets, unsigned& version_out,
                  unsigned& fieldsize_out) {
  if (data.size() < 4) throw LayoutInvalid("share data too short for its version number");
  const std::uint64_t version = get_field(data, 0, 4);
  if (version != 1 && version != 2) throw ShareVersionIncompatible(version);
  const unsigned width = version == 1 ? 4 : 8;
  const std::uint64_t header_size = version == 1 ? 36 : 68;
  if (data.size() < header_size) {
    throw LayoutInvalid(format_text("share header too short -- should be %llu bytes, not %llu",
                                    header_size, data.size()));
  }
  // Skips the version, block size and data size: 4 + 2 * 4 = 12 bytes in version 1, 4 + 2 * 8 = 20
  // in version 2. The fields in the loop must stay in the order in which lay_out packs them.
  std::uint64_t at = version == 1 ? 12 : 20;
  for (std::uint64_t* field :
       {&offsets.data, &offsets.plaintext_hash_tree, &offsets.crypttext_hash_tree,
        &offsets.block_hashes, &offsets.share_hashes, &offsets.uri_extension}) {
    *field = get_field(data, at, width);
    at += width;
  }
  version_out = static_cast<unsigned>(version);
  fieldsize_out = width;
}
}  // namespace

// Parses bytes given by the caller into the shared header state. It does not set `started` or fire
// `ready`, so a later start_if_needed still reads the header from the server.
ShareOffsets ReadBucketProxy::_parse_offsets(BytesView data) {
  Header& h = *header_;
  parse_header(data, h.offsets, h.version, h.fieldsize);
  return h.offsets;
}

Deferred<Bytes> ReadBucketProxy::read(std::uint64_t offset, std::uint64_t length) {
  return rref_->call_remote("read", {Value(offset), Value(length)}).then([](Value v) {
    return std::move(v.as_bytes());
  });
}

// The getters wait for this before they use the offsets. The first call starts the read and later
// ones share its result. A failure is kept as well: once the header could not be read or parsed,
// this reader does not try again.
Deferred<void> ReadBucketProxy::start_if_needed() {
  // The header state outlives this reader if the read is still out when the
  // reader goes away.
  std::shared_ptr<Header> header = header_;
  if (!header->started) {
    // Set before the read goes out, so that a second getter called in the meantime does not start
    // another one.
    header->started = true;
    (void)read(0, 68).then(
        [header](Bytes data) {
          try {
            // The read asked for 68 bytes, the longer of the two headers. A small version 1 share
            // may answer with fewer, which is accepted from 36 bytes up; extra bytes are ignored.
            parse_header(data, header->offsets, header->version, header->fieldsize);
          } catch (...) {
            header->ready.fire(std::current_exception());
            return;
          }
          header->ready.fire();
        },
        [header](std::exception_ptr failure) { header->ready.fire(failure); });
  }
  return header->ready.when_fired();
}

namespace {
// The region [start, end) of a stored share; the offsets come from the share
// itself, so regions out of order are refused before any arithmetic.
std::uint64_t region_length(std::uint64_t start, std::uint64_t end, const char* what) {
  if (end < start) {
    throw LayoutInvalid(std::string("share offsets out of order around the ") + what + " region");
  }
  return end - start;
}

// When the data is not a multiple of HASH_SIZE the last piece is shorter: HASH_SIZE + 5 bytes give
// one full hash and a piece of 5 bytes. Empty data gives an empty list.
std::vector<Bytes> cut_hashes(const Bytes& data) {
  std::vector<Bytes> pieces;
  for (std::uint64_t at = 0; at < data.size(); at += HASH_SIZE) {
    const std::uint64_t n = std::min<std::uint64_t>(HASH_SIZE, data.size() - at);
    pieces.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return pieces;
}
}  // namespace

// `blocksize` is the full block size and gives the position, while `thisblocksize` is the length
// to read and may be smaller for the last block. Block 2 with a full size of 100, a length of 50
// and data starting at 36 is read from 236, 50 bytes long.
Deferred<Bytes> ReadBucketProxy::get_block_data(std::uint64_t blocknum, std::uint64_t blocksize,
                                                std::uint64_t thisblocksize) {
  co_await start_if_needed();
  // The data offset comes from the share and may be any value, so each step is checked for
  // overflow. Being a coroutine, it reports the exception through its Deferred.
  auto start = mul(blocknum, blocksize);
  if (start) start = add(*start, header_->offsets.data);
  if (!start || !add(*start, thisblocksize)) {
    throw LayoutInvalid(
        format_text("block %llu of %llu bytes lies past any share", blocknum, blocksize));
  }
  co_return co_await read(*start, thisblocksize);
}

// A region has no stored length; it ends where the next one starts. That is why callers pass the
// offset of the following region as `end`.
Deferred<std::vector<Bytes>> ReadBucketProxy::read_hashes(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t length = region_length(start, end, "hash");
  Bytes data = co_await read(start, length);
  co_return cut_hashes(data);
}

Deferred<std::vector<Bytes>> ReadBucketProxy::get_crypttext_hashes() {
  co_await start_if_needed();
  co_return co_await read_hashes(header_->offsets.crypttext_hash_tree,
                                 header_->offsets.block_hashes);
}

// The set only decides whether to read at all: if it is empty nothing is requested, otherwise the
// whole tree is fetched. The reference is not used after the first co_await, so the caller's set
// need not outlive the call.
Deferred<std::vector<Bytes>> ReadBucketProxy::get_block_hashes(
    const std::set<std::uint64_t>& at_least_these) {
  if (at_least_these.empty()) co_return std::vector<Bytes>{};
  co_await start_if_needed();
  co_return co_await read_hashes(header_->offsets.block_hashes, header_->offsets.share_hashes);
}

Deferred<std::vector<std::pair<std::uint32_t, Bytes>>> ReadBucketProxy::get_share_hashes() {
  co_await start_if_needed();
  const std::uint64_t size =
      region_length(header_->offsets.share_hashes, header_->offsets.uri_extension, "share hash");
  // Checked before the read, so a region that cannot hold whole entries costs no request for its
  // data.
  if (size % SHARE_HASH_ENTRY_SIZE != 0) {
    throw LayoutInvalid(format_text(
        "share hash tree corrupted -- should occupy a multiple of %llu bytes, not %llu bytes",
        SHARE_HASH_ENTRY_SIZE, size));
  }
  Bytes data = co_await read(header_->offsets.share_hashes, size);
  // The loop below runs up to `size` and indexes into `data`, so a short answer has to be refused
  // here.
  if (data.size() != size) {
    throw LayoutInvalid(format_text(
        "share hash tree corrupted -- got a short read of the share data -- should have gotten "
        "%llu, not %llu bytes",
        size, data.size()));
  }
  std::vector<std::pair<std::uint32_t, Bytes>> hashes;
  hashes.reserve(size / SHARE_HASH_ENTRY_SIZE);
  for (std::uint64_t at = 0; at < size; at += SHARE_HASH_ENTRY_SIZE) {
    const auto index = static_cast<std::uint32_t>(get_field(data, at, 2));
    hashes.emplace_back(
        index, Bytes(data.begin() + static_cast<std::ptrdiff_t>(at + 2),
                     data.begin() + static_cast<std::ptrdiff_t>(at + SHARE_HASH_ENTRY_SIZE)));
  }
  co_return hashes;
}

// Takes two reads after the header: the length field, 4 or 8 bytes wide depending on the version,
// and then the block itself.
Deferred<Bytes> ReadBucketProxy::get_uri_extension() {
  co_await start_if_needed();
  const std::uint64_t at = header_->offsets.uri_extension;
  const unsigned width = header_->fieldsize;
  Bytes field = co_await read(at, width);
  if (field.size() < width) {
    throw LayoutInvalid(
        format_text("not enough bytes to encode URI length -- should be %llu bytes long, not %llu ",
                    width, field.size()));
  }
  const std::uint64_t length = get_field(field, 0, width);
  // The length comes from the share, so it is limited before it is used as the size of a read. A
  // length equal to MAX_URI_EXTENSION_SIZE is refused too.
  if (length >= MAX_URI_EXTENSION_SIZE) throw RidiculouslyLargeURIExtensionBlock(length);
  auto start = add(at, width);
  if (!start) throw LayoutInvalid("URI extension block lies past any share");
  co_return co_await read(*start, length);
}

}  // namespace merva::immutable
