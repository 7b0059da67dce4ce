// One version of a mutable file. See version.hpp.
#include "node/mutable/version.hpp"

#include <algorithm>
#include <random>

#include "node/mutable/retrieve.hpp"
#include "node/mutable/servermap_updater.hpp"
#include "node/mutable/uploadable.hpp"
#include "node/util/consumer.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"
#include "node/util/mathutil.hpp"

namespace merva::mutable_ {

namespace {

constexpr std::string_view FILENODE_FACILITY = "merva.mutable.filenode";

void log(std::string_view text, util::LogFields fields = {}) {
  util::msg(text, std::move(fields),
            {.level = util::LogLevel::NOISY, .facility = FILENODE_FACILITY});
}

// Takes the whole content with a single read call and joins the pieces. `size` is both the amount
// requested and the reserved capacity; if the source gives less, the result is simply shorter.
Bytes read_all(IMutableUploadable& data, std::uint64_t size) {
  Bytes out;
  out.reserve(size);
  for (const Bytes& piece : data.read(size)) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace

// --- BackoffAgent -------------------------------------------------------------------

namespace {

double normal_draw(double mean, double deviation) {
  // One generator, seeded on first use, serves all agents; reseeding per draw would cost a
  // random_device read each time.
  static std::mt19937_64 random{std::random_device{}()};
  return std::normal_distribution<double>(mean, deviation)(random);
}

}  // namespace

BackoffAgent::BackoffAgent() : BackoffAgent(normal_draw) {}

BackoffAgent::BackoffAgent(Draw draw) : draw_(std::move(draw)) {}

std::optional<double> BackoffAgent::next_delay() {
  // The count goes up before the test, so calls one to three give a wait and the fourth gives
  // none.
  if (++count_ >= MAX_TRIES) return std::nullopt;
  // The mean grows from the previous drawn wait, not from a fixed schedule, so the spread carries
  // over: a first draw of 3.0 makes the second mean about 8.15 rather than 7.39.
  const double mean = delay_ * FACTOR;
  // A draw far in the lower tail must not make a negative wait.
  delay_ = std::max(0.0, draw_(mean, mean * JITTER));
  return delay_;
}

Backoffer default_backoffer() {
  // The agent is held by shared_ptr because the returned function may be copied, and all copies
  // must draw on the same try count. A new agent per call gives each modify its full set of tries.
  auto agent = std::make_shared<BackoffAgent>();
  return [agent](MutableFileVersion& v, std::exception_ptr f) { return agent->delay(v, f); };
}

Deferred<void> BackoffAgent::delay(MutableFileVersion&, std::exception_ptr failure) {
  const std::optional<double> wait = next_delay();
  // The caller's own failure is handed back, so when modify_now awaits this result the original
  // write error is what ends the modify.
  if (!wait) return fail<void>(failure);
  return util::defer_later(util::EventLoop::current(), *wait);
}

// --- MutableFileVersion -------------------------------------------------------------

MutableFileVersion::MutableFileVersion(std::shared_ptr<MutableFileNode> node,
                                       std::shared_ptr<ServerMap> servermap, VersionInfo version,
                                       std::optional<Bytes> writekey)
    : node_(std::move(node)),
      servermap_(std::move(servermap)),
      version_(std::move(version)),
      writekey_(std::move(writekey)) {}

std::optional<Bytes> MutableFileVersion::get_storage_index() const {
  return node_->get_storage_index();
}

std::shared_ptr<ServerMap> MutableFileVersion::get_servermap() const {
  throw std::logic_error("MutableFileVersion::get_servermap is not offered");
}

// The public writers call this before they queue anything, so a read-only version throws straight
// at the caller rather than through a failed Deferred.
void MutableFileVersion::require_writeable() const {
  if (!writekey_) throw std::logic_error("a write through a read-only version");
}

Deferred<std::shared_ptr<IConsumer>> MutableFileVersion::read(std::shared_ptr<IConsumer> consumer,
                                                              std::uint64_t offset,
                                                              std::optional<std::uint64_t> size) {
  // The queued job holds a shared_ptr to the version, which keeps it alive until its turn comes,
  // even if the caller has dropped it.
  auto self = shared_from_this();
  return serializer_.run<std::shared_ptr<IConsumer>>([self, consumer, offset, size] {
    return self->read_now(consumer, offset, size, self->version_, false);
  });
}

// Does not enter the serializer itself: both callers already run inside a serialized job. The same
// split holds for the other `_now` methods and update_in_place.
Deferred<std::shared_ptr<IConsumer>> MutableFileVersion::read_now(
    std::shared_ptr<IConsumer> consumer, std::uint64_t offset, std::optional<std::uint64_t> size,
    const VersionInfo& version, bool fetch_privkey) {
  auto r = std::make_shared<Retrieve>(node_, node_->storage_broker(), servermap_, version,
                                      fetch_privkey);
  // The retrieve's status is registered before the download starts, so the history can show it
  // while it is in progress.
  if (const auto& history = node_->history())
    history->notify_retrieve(r->get_status(), version.datalen);
  return r->download(std::move(consumer), offset, size);
}

Deferred<Bytes> MutableFileVersion::download_to_data() { return download_to_data(false); }

Deferred<Bytes> MutableFileVersion::download_to_data(bool fetch_privkey) {
  auto self = shared_from_this();
  return serializer_.run<Bytes>([self, fetch_privkey]() -> Deferred<Bytes> {
    auto consumer = std::make_shared<util::MemoryConsumer>();
    Deferred<std::shared_ptr<IConsumer>> reading =
        self->read_now(consumer, 0, std::nullopt, self->version_, fetch_privkey);
    // The consumer has all its pieces only once the download completes, so they are joined after
    // this wait. A failed download throws here and no partial content is returned.
    co_await std::move(reading);
    co_return consumer->joined();
  });
}

Deferred<std::shared_ptr<IPublishStatus>> MutableFileVersion::overwrite(
    std::shared_ptr<IMutableUploadable> new_contents) {
  require_writeable();
  // Unlike modify, this path does not refresh the map itself, so it insists that the last update
  // was made in MODE_WRITE. A map never updated, or last updated in another mode, is refused
  // before the job is queued.
  const auto mode = servermap_->get_last_update().first;
  if (!mode || *mode != MODE_WRITE) {
    throw std::logic_error("overwrite needs a map updated in MODE_WRITE");
  }
  auto self = shared_from_this();
  return serializer_.run<std::shared_ptr<IPublishStatus>>(
      [self, new_contents] { return self->publish_now(new_contents); });
}

Deferred<std::shared_ptr<IPublishStatus>> MutableFileVersion::publish_now(
    std::shared_ptr<IMutableUploadable> data) {
  // Publishes against the version's own map, the same object that modify_now refreshes and
  // update_in_place reads.
  return node_->publish_now(std::move(data), servermap_);
}

Deferred<std::shared_ptr<IPublishStatus>> MutableFileVersion::modify(Modifier modifier) {
  return modify(std::move(modifier), default_backoffer());
}

Deferred<std::shared_ptr<IPublishStatus>> MutableFileVersion::modify(Modifier modifier,
                                                                     Backoffer backoffer) {
  require_writeable();
  auto self = shared_from_this();
  return serializer_.run<std::shared_ptr<IPublishStatus>>(
      [self, modifier, backoffer] { return self->modify_now(modifier, backoffer); });
}

// Each pass refreshes the map, downloads the newest contents, applies the modifier and publishes.
// An UncoordinatedWriteError from any of these steps leads to a wait and another pass; other
// errors end the modify at once. The modifier can therefore run several times, each time on
// freshly read contents, and must not rely on being called once.
Deferred<std::shared_ptr<IPublishStatus>> MutableFileVersion::modify_now(Modifier modifier,
                                                                         Backoffer backoffer) {
  auto self = shared_from_this();
  log("doing modify");
  bool first_time = true;
  while (true) {
    std::exception_ptr failure;
    try {
      auto updater =
          std::make_shared<ServermapUpdater>(node_, node_->storage_broker(), nullptr, servermap_,
                                             first_time ? MODE_WRITE : MODE_CHECK);
      if (const auto& history = node_->history()) history->notify_mapupdate(updater->get_status());
      co_await updater->update();
      // Every attempt reads what the refreshed map holds as best. The first
      // one too: another writer may have published since this version was
      // found, and contents made from the older version, published over the
      // newer one, would silently drop that writer's change.
      Deferred<std::pair<VersionInfo, Bytes>> reading =
          node_->download_newest_readable(servermap_, true);
      const Bytes old_contents = (co_await std::move(reading)).second;
      Deferred<std::optional<Bytes>> modified = modifier(old_contents, first_time, servermap_);
      std::optional<Bytes> new_contents = co_await std::move(modified);
      // No value and unchanged contents both mean there is nothing to write. On the first pass
      // that ends the modify with a null status and no publish; after a collision the contents
      // just read are published again.
      if (!new_contents || *new_contents == old_contents) {
        log("no changes");
        if (first_time) co_return nullptr;
        new_contents = old_contents;  // one uncontested publish settles a contested file
      }
      Deferred<std::shared_ptr<IPublishStatus>> published =
          publish_now(std::make_shared<MutableData>(std::move(*new_contents)));
      // The await must stay inside the try block. Returning the Deferred's outcome from outside it
      // would let a write collision escape the retry.
      co_return co_await std::move(published);
    } catch (const UncoordinatedWriteError&) {
      // co_await is not allowed in a catch handler, so the exception is stored and the wait
      // happens after the block.
      failure = std::current_exception();
    }
    Deferred<void> waited = backoffer(*this, failure);
    co_await std::move(waited);  // a failed wait ends the modify with it
    first_time = false;
  }
}

Deferred<void> MutableFileVersion::update(std::shared_ptr<IMutableUploadable> data,
                                          std::uint64_t offset) {
  require_writeable();
  auto self = shared_from_this();
  return serializer_.run<void>(
      [self, data, offset] { return self->update_in_place(data, offset); });
}

Deferred<void> MutableFileVersion::update_in_place(std::shared_ptr<IMutableUploadable> data,
                                                   std::uint64_t offset) {
  auto self = shared_from_this();
  const std::uint64_t size = co_await data->get_size();
  const std::uint64_t old_size = version_.datalen;
  const std::uint64_t segsize = version_.segsize;
  // The whole rewrite: old bytes before the offset, all new bytes, old bytes
  // after them (an offset past the end puts the data right after it). Only
  // this road holds the new data in memory, read once on its first attempt;
  // the in-place road streams it a segment at a time.
  auto new_bytes = std::make_shared<std::optional<Bytes>>();
  auto splice = [data, size, offset, new_bytes](
                    const Bytes& old, bool,
                    std::shared_ptr<ServerMap>) -> Deferred<std::optional<Bytes>> {
    if (!*new_bytes) *new_bytes = read_all(*data, size);
    const Bytes& added = **new_bytes;
    // With 10 old bytes and 3 new ones at offset 4, head is 4 and tail 7, giving old[0, 4), the
    // new bytes and old[7, 10). At offset 12 both clip to 10 and the new bytes are appended.
    const std::uint64_t head = std::min<std::uint64_t>(offset, old.size());
    Bytes out(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(head));
    out.insert(out.end(), added.begin(), added.end());
    const std::uint64_t tail = std::min<std::uint64_t>(offset + added.size(), old.size());
    out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(tail), old.end());
    return succeed(std::optional<Bytes>(std::move(out)));
  };
  // Uses modify_now, not modify, because update_in_place already runs in the serializer. The
  // rewrite thus gets the usual retries, with a new backoffer, and its publish status is dropped.
  auto whole = [self, splice]() -> Deferred<void> {
    // GCC 12 mishandles temporaries with destructors inside co_await: name them.
    Backoffer backoffer = default_backoffer();
    Deferred<std::shared_ptr<IPublishStatus>> rewritten = self->modify_now(splice, backoffer);
    co_await std::move(rewritten);
  };
  if (version_.is_sdmf()) {
    log("doing re-encode instead of in-place update");
    co_await whole();
    co_return;
  }
  // Starting exactly at the old end is allowed and is an append. This test comes after the SDMF
  // branch, whose splice accepts larger offsets.
  if (offset > old_size)
    throw std::out_of_range("an update may not start past the end of the file");
  log("updating in place");
  const std::uint64_t start = offset / segsize;
  // The segment holding the last new byte, when old bytes follow it: segments of 100, old size
  // 500, offset 250 and 120 new bytes give start 2 and end 369 / 100 = 3. A write reaching the old
  // end leaves no old tail to keep, so end is just start.
  const std::uint64_t end = offset + size < old_size ? (offset + size - 1) / segsize : start;
  bool rewrite_whole = false;
  try {
    auto updater =
        std::make_shared<ServermapUpdater>(node_, node_->storage_broker(), nullptr, servermap_,
                                           MODE_WRITE, false, std::make_pair(start, end));
    if (const auto& history = node_->history()) history->notify_mapupdate(updater->get_status());
    co_await updater->update();
    std::map<std::uint32_t, std::vector<Bytes>> blockhashes;
    std::map<std::uint32_t, std::pair<Bytes, Bytes>> starts, ends;
    // Shares without update data for this version are skipped here and counted afterwards, so one
    // missing share does not cut the collection short.
    for (std::uint32_t shnum = 0; shnum < version_.N; ++shnum) {
      try {
        const UpdateData& d = servermap_->get_update_data_for_share_and_verinfo(shnum, version_);
        blockhashes[shnum] = d.blockhashes;
        starts[shnum] = d.start;
        ends[shnum] = d.end;
      } catch (const std::out_of_range&) {
      }
    }
    // All N shares are needed to go on: with N = 10 and data for 9, the throw leads to the handler
    // below and from there to the whole rewrite.
    if (blockhashes.size() < version_.N) {
      throw UpdateNotInPlaceError("shares without validated update data");
    }
    const std::uint64_t old_segments = segsize == 0 ? 0 : util::div_ceil(old_size, segsize);
    Bytes first, last;
    auto decoder = std::make_shared<Retrieve>(node_, node_->storage_broker(), servermap_, version_);
    // An append on a segment boundary has no old segment to decode: old size 500 in segments of
    // 100 makes 5, and offset 500 gives start 5. `first` then stays empty, which suits a write
    // with no old bytes ahead of it in its segment.
    if (start < old_segments) {
      Deferred<Bytes> decoded = decoder->decode(starts, start);
      first = co_await std::move(decoded);
    }
    // One segment supplies both the old head and the old tail, so it is decoded once.
    if (end == start) {
      last = first;
    } else if (end < old_segments) {
      Deferred<Bytes> decoded = decoder->decode(ends, end);
      last = co_await std::move(decoded);
    }
    // Nothing of the new data has been read yet: the publish reads it, one
    // segment at a time, from the caller's stream.
    auto uploadable = std::make_shared<TransformingUploadable>(data, offset, segsize, first, last);
    auto p = std::make_shared<Publish>(node_, node_->storage_broker(), servermap_);
    Deferred<PublishResult> updated =
        p->update(uploadable, offset, std::move(blockhashes), version_);
    co_await std::move(updated);
    // Reached only after the publish succeeds. An in-place write never shortens the file: 120
    // bytes at 250 leave a size of 500 alone, while 100 bytes at 450 raise it to 550.
    node_->set_size(std::max(old_size, offset + size));
  } catch (const UpdateNotInPlaceError& e) {
    log("in-place update impossible (%(why)s): rewriting the whole file", {{"why", e.what()}});
    // The rewrite has to be awaited, which a handler cannot do, so it only sets the flag.
    rewrite_whole = true;
  }
  if (rewrite_whole) co_await whole();
}

}  // namespace merva::mutable_
