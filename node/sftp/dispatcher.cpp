/*
 * Turns a channel's bytes into user handler calls and encoded answers. `feed` and `finish` both
 * drive `resume`, which hands packets to `dispatch` and on to `handle_request`; results come back
 * through `reply`, at once or in a later turn. `unanswered_` ties the two ends together: it rises
 * when a packet is taken and falls in `reply`, so a path that replied twice or not at all would
 * upset both the request limit and the end of the channel. After `finish`, replies call `resume`
 * again until nothing is left, and `end_now` then closes the remaining handles.
 */
#include "node/sftp/dispatcher.hpp"

#include <algorithm>

#include "node/sftp/attributes.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/log.hpp"

namespace merva::sftp {

namespace {

constexpr std::string_view DISPATCHER_FACILITY = "merva.sftp";

// Closes a file without committing it: nobody is left to use it.
void discard_file(const std::shared_ptr<ISFTPFile>& file) {
  // Must come before the close: `GeneralSFTPFile::close` decides there and then whether it
  // commits.
  if (auto general = std::dynamic_pointer_cast<GeneralSFTPFile>(file)) general->abandon();
  (void)file->close().on_failure([](std::exception_ptr) {
    // Nobody is left to hear it.
  });
}

// Also answers a handle of the wrong kind, such as a READ on a directory listing, since the
// lookups give null for both.
std::exception_ptr unknown_handle() {
  return std::make_exception_ptr(SFTPError(SSH_FX_FAILURE, "unknown or closed handle"));
}

}  // namespace

RequestDispatcher::RequestDispatcher(std::shared_ptr<SFTPUserHandler> handler, Send send,
                                     std::function<bool()> congested)
    : handler_(std::move(handler)), send_(std::move(send)), congested_(std::move(congested)) {}

void RequestDispatcher::feed(BytesView data) {
  if (finishing_) return;
  framer_.feed(data);
  resume();
  // Measured after `resume`, so what counts is the input the limits held back and at most a part
  // of a packet, not the bytes just worked on.
  if (framer_.buffered() > MAX_WAITING_INPUT) {
    throw PacketError("the client sends requests without reading the answers");
  }
}

void RequestDispatcher::resume() {
  // A handler may answer before it returns, and while finishing `reply` calls `resume` from inside
  // the loop below. The nested call stops here and the loop picks up the freed place itself, so
  // the stack does not grow with the number of waiting requests.
  if (resuming_) return;
  resuming_ = true;
  // Clears the flag on a throw too; otherwise one PacketError would turn later calls into no-ops.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{resuming_};
  // Tested again before each packet, because `dispatch` can change these conditions. With 127
  // requests unanswered one more is taken; the loop then stops at 128 unless that one was answered
  // at once.
  while (!finished_ && !input_broken_ && unanswered_ < MAX_UNANSWERED &&
         !(congested_ && congested_())) {
    std::optional<Bytes> packet;
    try {
      packet = framer_.next();
    } catch (const PacketError&) {
      // Once the input has ended, nobody is left to tell.
      if (!finishing_) throw;
      input_broken_ = true;
      break;
    }
    if (!packet) break;
    // Raised before `dispatch`, since an immediate answer lowers it again inside that call.
    ++unanswered_;  // every request read gets one answer
    dispatch(*packet);
  }
  check_finished();
}

Deferred<void> RequestDispatcher::finish(bool can_reply) {
  Deferred<void> d;
  // Without `congested_` the output no longer holds back waiting requests, so a second call with
  // false lets a blocked finish go on.
  if (!can_reply) {
    send_ = nullptr;
    congested_ = nullptr;
  }
  if (finished_) {
    util::eventually_callback(d)();
    return d;
  }
  finish_waiters_.push_back(d);
  if (!finishing_) {
    finishing_ = true;
    // The dispatcher holds itself until `end_now`, so the caller may drop its pointer while
    // requests are still running. The timer holds it only weakly.
    keep_alive_ = shared_from_this();
    std::weak_ptr<RequestDispatcher> weak = weak_from_this();
    finish_deadline_ = util::EventLoop::current().call_later(FINISH_SECONDS, [weak] {
      if (auto self = weak.lock()) {
        util::msg("channel ended with %(n)d requests unanswered", {{"n", self->unanswered_}},
                  {.level = util::LogLevel::UNUSUAL, .facility = DISPATCHER_FACILITY});
        self->end_now();
      }
    });
  }
  // With nothing left to do this runs `end_now` before returning, so the waiter has to be in the
  // list by now.
  resume();
  return d;
}

// Called as `resume` ends: what waits unread then is a part of a packet,
// unless the channel had no room for more answers.
void RequestDispatcher::check_finished() {
  if (!finishing_ || finished_ || unanswered_ > 0) return;
  // Whole requests may still be waiting behind a full channel. Ending here would drop them; a
  // later `resume` comes back to this check.
  if (!input_broken_ && framer_.buffered() > 0 && congested_ && congested_()) return;
  end_now();
}

void RequestDispatcher::end_now() {
  if (finished_) return;
  // Set first: from here on `reply` sends nothing, and an open that completes later gets keep ==
  // false and discards its file.
  finished_ = true;
  if (finish_deadline_.active()) finish_deadline_.cancel();
  // The table is emptied before the files are closed, so nothing called from a close can change
  // the map while it is being walked.
  std::map<Bytes, Handle> handles = std::move(handles_);
  handles_.clear();
  for (auto& [_, handle] : handles) {
    if (auto* file = std::get_if<std::shared_ptr<ISFTPFile>>(&handle)) discard_file(*file);
  }
  for (auto& d : finish_waiters_) util::eventually_callback(d)();
  finish_waiters_.clear();
  // Released in a later turn: this may run inside one of our own calls.
  util::eventually([self = std::move(keep_alive_)] {});
}

void RequestDispatcher::reply(Bytes packet) {
  // Counted down even when nothing can be sent any more, because `check_finished` waits for zero.
  if (unanswered_ > 0) --unanswered_;
  if (!finished_ && send_) send_(std::move(packet));
  // An ended input needs no room in the channel to go on.
  if (finishing_) resume();
}

void RequestDispatcher::reply_status(std::uint32_t id, std::uint32_t code,
                                     std::string_view message) {
  reply(encode_status(id, code, message));
}

void RequestDispatcher::reply_failure(std::uint32_t id, std::uint8_t type,
                                      std::exception_ptr failure) {
  SFTPError e = _convert_error(failure);
  // The request's arguments stay out of the log: paths may hold caps.
  util::msg("RAISE request type %(type)d id %(id)d: status %(code)d",
            {{"type", static_cast<int>(type)}, {"id", id}, {"code", e.code()}},
            {.level = util::LogLevel::OPERATIONAL, .facility = DISPATCHER_FACILITY});
  reply_status(id, e.code(), e.what());
}

template <class T, class F>
void RequestDispatcher::answer(std::uint32_t id, std::uint8_t type, Deferred<T> d, F on_value) {
  // The callbacks hold the dispatcher weakly: a result that arrives after it is gone is dropped.
  std::weak_ptr<RequestDispatcher> weak = weak_from_this();
  auto on_failure = [weak, id, type](std::exception_ptr e) {
    if (auto self = weak.lock()) self->reply_failure(id, type, e);
  };
  if constexpr (std::is_void_v<T>) {
    (void)d.then(
        [weak, on_value]() mutable {
          if (auto self = weak.lock()) on_value(*self);
        },
        on_failure);
  } else {
    (void)d.then(
        [weak, on_value](T value) mutable {
          if (auto self = weak.lock()) on_value(*self, std::move(value));
        },
        on_failure);
  }
}

template <class T, class ToHandle>
void RequestDispatcher::answer_open(std::uint32_t id, std::uint8_t type, Deferred<T> d,
                                    ToHandle to_handle) {
  // Opens in progress count towards the handle limit; otherwise many pipelined opens could all
  // pass `refuse_open` before the first one got its handle.
  ++opening_;
  std::weak_ptr<RequestDispatcher> weak = weak_from_this();
  (void)d.then(
      [weak, id, to_handle](T value) mutable {
        auto self = weak.lock();
        if (self) --self->opening_;
        // Called even when the dispatcher is gone, so that a file opened too late is still
        // discarded.
        std::optional<Handle> handle = to_handle(std::move(value), self && !self->finished_);
        // A handle is made only when keep was true, which implies that `self` is set.
        if (handle) self->reply(encode_handle(id, self->add_handle(std::move(*handle))));
      },
      [weak, id, type](std::exception_ptr e) {
        if (auto self = weak.lock()) {
          --self->opening_;
          self->reply_failure(id, type, e);
        }
      });
}

void RequestDispatcher::answer_ok(std::uint32_t id, std::uint8_t type, Deferred<void> d) {
  answer(id, type, std::move(d),
         [id](RequestDispatcher& self) { self.reply_status(id, SSH_FX_OK, ""); });
}

Bytes RequestDispatcher::add_handle(Handle handle) {
  Bytes name;
  // The name is the counter in eight bytes, highest first: 258 gives six zero bytes, then 1 and 2.
  // Numbers are not given out again after a close, so an old handle cannot reach a newer file.
  std::uint64_t n = next_handle_++;
  for (int shift = 56; shift >= 0; shift -= 8)
    name.push_back(static_cast<std::uint8_t>(n >> shift));
  handles_.emplace(name, std::move(handle));
  return name;
}

bool RequestDispatcher::refuse_open(std::uint32_t id) {
  // With 60 handles open and 4 opens running the sum is 64, and the next open is refused.
  if (handles_.size() + opening_ < MAX_OPEN_HANDLES) return false;
  util::msg("open refused: the channel has %(n)d handles open", {{"n", MAX_OPEN_HANDLES}},
            {.level = util::LogLevel::UNUSUAL, .facility = DISPATCHER_FACILITY});
  reply_status(id, SSH_FX_FAILURE,
               "too many open handles on this channel (at most " +
                   std::to_string(MAX_OPEN_HANDLES) + "); close some first");
  return true;
}

RequestDispatcher::Handle* RequestDispatcher::find_handle(const Bytes& handle) {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &it->second;
}

// Returns a shared pointer, so a read or write under way keeps its file even if a CLOSE takes the
// handle out of the table.
std::shared_ptr<ISFTPFile> RequestDispatcher::find_file(const Bytes& handle) {
  Handle* h = find_handle(handle);
  if (h == nullptr) return nullptr;
  auto* file = std::get_if<std::shared_ptr<ISFTPFile>>(h);
  return file ? *file : nullptr;
}

void RequestDispatcher::dispatch(const Bytes& packet) {
  Request request;
  try {
    request = decode_request(packet);
  } catch (const PacketError& e) {
    // A request we cannot read is answered when its id can be read; the
    // session goes on.
    std::optional<std::uint32_t> id = request_id(packet);
    // Without an id no answer can be matched to the request, so the error goes on to the caller of
    // `feed`.
    if (!id) throw;
    std::uint8_t type = packet.empty() ? 0 : packet[0];
    // A READ (type 5) with a garbled body gets SSH_FX_BAD_MESSAGE; a type such as 21, just past
    // SYMLINK, gets SSH_FX_OP_UNSUPPORTED.
    bool known = (type >= SSH_FXP_OPEN && type <= SSH_FXP_SYMLINK) || type == SSH_FXP_EXTENDED;
    reply_status(*id, known ? SSH_FX_BAD_MESSAGE : SSH_FX_OP_UNSUPPORTED, e.what());
    return;
  }
  try {
    handle_request(std::move(request));
  } catch (...) {
    // A handler that throws instead of returning a failed Deferred still gives the request its one
    // answer.
    reply_failure(request.id, request.type, std::current_exception());
  }
}

void RequestDispatcher::handle_request(Request q) {
  const std::uint32_t id = q.id;
  const std::uint8_t type = q.type;
  switch (q.type) {
    case SSH_FXP_INIT:
      reply(encode_version(handler_->gotVersion()));
      return;
    case SSH_FXP_OPEN:
      if (refuse_open(id)) return;
      answer_open(id, type, handler_->openFile(q.path, q.flags, q.attrs),
                  [](std::shared_ptr<ISFTPFile> file, bool keep) -> std::optional<Handle> {
                    // Opened after the channel ended: nobody can use or close it.
                    if (!keep) {
                      discard_file(file);
                      return std::nullopt;
                    }
                    return Handle(std::move(file));
                  });
      return;
    case SSH_FXP_OPENDIR:
      if (refuse_open(id)) return;
      answer_open(id, type, handler_->openDirectory(q.path),
                  [](std::vector<NameEntry> entries, bool keep) -> std::optional<Handle> {
                    if (!keep) return std::nullopt;
                    auto listing = std::make_shared<DirectoryListing>();
                    listing->entries = std::move(entries);
                    return Handle(std::move(listing));
                  });
      return;
    case SSH_FXP_CLOSE: {
      auto it = handles_.find(q.handle);
      if (it == handles_.end()) return reply_failure(id, type, unknown_handle());
      // The handle leaves the table before the close runs: a second CLOSE of the same name is
      // refused at once, and the place is free for a new open while the commit goes on.
      Handle handle = std::move(it->second);
      handles_.erase(it);
      if (auto* file = std::get_if<std::shared_ptr<ISFTPFile>>(&handle)) {
        answer_ok(id, type, (*file)->close());
      } else {
        reply_status(id, SSH_FX_OK, "");
      }
      return;
    }
    case SSH_FXP_READDIR: {
      Handle* h = find_handle(q.handle);
      auto* listing = h ? std::get_if<std::shared_ptr<DirectoryListing>>(h) : nullptr;
      if (listing == nullptr) return reply_failure(id, type, unknown_handle());
      DirectoryListing& l = **listing;
      // A listing of 250 entries gives batches of 100, 100 and 50, then end of file; an empty one
      // gives end of file at once. `next` moves before the reply, so pipelined READDIRs get
      // different batches.
      if (l.next >= l.entries.size()) return reply_status(id, SSH_FX_EOF, "end of file reached");
      std::size_t n = std::min(READDIR_BATCH, l.entries.size() - l.next);
      std::vector<NameEntry> batch(l.entries.begin() + static_cast<std::ptrdiff_t>(l.next),
                                   l.entries.begin() + static_cast<std::ptrdiff_t>(l.next + n));
      l.next += n;
      return reply(encode_name(id, batch));
    }
    case SSH_FXP_READ: {
      auto file = find_file(q.handle);
      if (!file) return reply_failure(id, type, unknown_handle());
      // A longer request gets a shorter answer, at most MAX_READ_LENGTH bytes.
      answer(id, type, file->readChunk(q.offset, std::min(q.length, MAX_READ_LENGTH)),
             [id](RequestDispatcher& self, Bytes data) { self.reply(encode_data(id, data)); });
      return;
    }
    case SSH_FXP_WRITE: {
      auto file = find_file(q.handle);
      if (!file) return reply_failure(id, type, unknown_handle());
      answer_ok(id, type, file->writeChunk(q.offset, std::move(q.data)));
      return;
    }
    case SSH_FXP_FSTAT: {
      auto file = find_file(q.handle);
      if (!file) return reply_failure(id, type, unknown_handle());
      answer(id, type, file->getAttrs(),
             [id](RequestDispatcher& self, Attrs attrs) { self.reply(encode_attrs(id, attrs)); });
      return;
    }
    case SSH_FXP_FSETSTAT: {
      auto file = find_file(q.handle);
      if (!file) return reply_failure(id, type, unknown_handle());
      answer_ok(id, type, file->setAttrs(q.attrs));
      return;
    }
    case SSH_FXP_LSTAT:
    case SSH_FXP_STAT:
      // The two requests differ only in the flag, which is true for STAT.
      answer(id, type, handler_->getAttrs(q.path, q.type == SSH_FXP_STAT),
             [id](RequestDispatcher& self, Attrs attrs) { self.reply(encode_attrs(id, attrs)); });
      return;
    case SSH_FXP_SETSTAT:
      answer_ok(id, type, handler_->setAttrs(q.path, q.attrs));
      return;
    case SSH_FXP_REMOVE:
      answer_ok(id, type, handler_->removeFile(q.path));
      return;
    case SSH_FXP_RMDIR:
      answer_ok(id, type, handler_->removeDirectory(q.path));
      return;
    case SSH_FXP_MKDIR:
      answer_ok(id, type, handler_->makeDirectory(q.path, q.attrs));
      return;
    case SSH_FXP_RENAME:
      answer_ok(id, type, handler_->renameFile(q.path, q.path2, false));
      return;
    case SSH_FXP_REALPATH: {
      Bytes path = handler_->realPath(q.path);
      // A NAME answer with a single entry: the path serves as both of its names, and the
      // attributes stay empty.
      reply(encode_name(id, {NameEntry{path, path, Attrs{}}}));
      return;
    }
    case SSH_FXP_READLINK:
      answer(id, type, handler_->readLink(q.path), [id](RequestDispatcher& self, Bytes target) {
        self.reply(encode_name(id, {NameEntry{target, target, Attrs{}}}));
      });
      return;
    case SSH_FXP_SYMLINK:
      answer_ok(id, type, handler_->makeLink(q.path, q.path2));
      return;
    case SSH_FXP_EXTENDED:
      answer(id, type, handler_->extendedRequest(q.extension, std::move(q.data)),
             [id](RequestDispatcher& self, ExtendedAnswer a) {
               // An extension answers either with a plain OK status and its message or with a data
               // reply, not both.
               if (a.ok_message) return self.reply_status(id, SSH_FX_OK, *a.ok_message);
               self.reply(encode_extended_reply(id, a.data));
             });
      return;
    default:
      reply_status(id, SSH_FX_OP_UNSUPPORTED, "unsupported request type");
  }
}

}  // namespace merva::sftp
