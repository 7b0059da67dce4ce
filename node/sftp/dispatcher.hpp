// The SFTP request dispatcher of one channel: cuts the channel's bytes into
// packets, decodes each request, calls the user handler or the open handle
// it names, and encodes the answer. It owns the handle table: a handle is an
// opaque string naming an open file or a directory listing; an unknown or
// closed handle is answered with an SFTP error.
//
// Requests run concurrently (clients pipeline them); each answer carries its
// request's id. A packet that cannot be framed ends the channel
// (`PacketError` from `feed`); a request that cannot be decoded is answered
// SSH_FX_BAD_MESSAGE when its id can be read.
//
// Answers wait in the channel until the client takes them, so requests are
// taken on only while fewer than MAX_UNANSWERED are being worked on and the
// channel is not congested; later packets wait here, unread. A client that
// sends more than MAX_WAITING_INPUT bytes of requests ahead of its answers
// ends the channel (`PacketError` from `feed`): it would otherwise make the
// node hold answers for as long as it sends.
//
// A channel holds at most MAX_OPEN_HANDLES open handles; an OPEN or OPENDIR
// past that is answered SSH_FX_FAILURE.
//
// When the channel's input ends, the requests already received are still
// worked on (a CLOSE still commits its file) for up to FINISH_SECONDS; then
// the files this channel still has open are abandoned: only they, not those
// of the connection's other channels.
//
// Caller: the SSH server, which feeds the channel's data, sends what `send`
// is given, and calls `resume` whenever it has room again. Loop-thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "node/sftp/codec.hpp"
#include "node/sftp/file_handles.hpp"
#include "node/sftp/user_handler.hpp"
#include "node/util/bytes.hpp"
#include "node/util/eventloop.hpp"

namespace merva::sftp {

// A directory listing in progress.
struct DirectoryListing {
  std::vector<NameEntry> entries;
  std::size_t next = 0;
};

class RequestDispatcher : public std::enable_shared_from_this<RequestDispatcher> {
 public:
  // Entries per NAME answer of READDIR.
  static constexpr std::size_t READDIR_BATCH = 100;

  // Requests worked on at once.
  static constexpr std::size_t MAX_UNANSWERED = 128;
  // Bytes of requests waiting their turn before the channel ends. Clients
  // that prefetch a whole file send a READ (about 40 bytes) per 32 KiB.
  static constexpr std::size_t MAX_WAITING_INPUT = 64 * 1024 * 1024;
  // Open files and directory listings per channel.
  static constexpr std::size_t MAX_OPEN_HANDLES = 64;
  // How long the end of a channel waits for its requests to be answered:
  // long enough for a CLOSE to upload a large file.
  static constexpr double FINISH_SECONDS = 600;

  using Send = std::function<void(Bytes packet)>;
  // `congested`: whether the channel holds too much unsent output to take
  // new requests now.
  RequestDispatcher(std::shared_ptr<SFTPUserHandler> handler, Send send,
                    std::function<bool()> congested = {});

  // The channel's next bytes. PacketError when the stream is not SFTP, or
  // when too many bytes wait.
  void feed(BytesView data);
  // Takes on waiting requests as far as the limits allow (PacketError as
  // for `feed`). Calls made while requests are being taken on do nothing.
  void resume();
  // The channel's input has ended; `can_reply`: whether the channel still
  // carries answers (once false, nothing is sent any more, and neither
  // `send` nor `congested` is called again). The requests received so far
  // are worked on; once every one is answered, or after FINISH_SECONDS, the
  // files still open are abandoned and closed (they commit nothing), and
  // the result fires. May be called again, to stop the answers.
  Deferred<void> finish(bool can_reply);
  bool finished() const { return finished_; }
  std::size_t open_handles() const { return handles_.size(); }

 private:
  using Handle = std::variant<std::shared_ptr<ISFTPFile>, std::shared_ptr<DirectoryListing>>;

  void dispatch(const Bytes& packet);
  void handle_request(Request request);
  Bytes add_handle(Handle handle);
  Handle* find_handle(const Bytes& handle);
  std::shared_ptr<ISFTPFile> find_file(const Bytes& handle);
  // Whether an OPEN or OPENDIR must be refused; answers it if so.
  bool refuse_open(std::uint32_t id);
  void check_finished();
  void end_now();
  void reply(Bytes packet);
  void reply_status(std::uint32_t id, std::uint32_t code, std::string_view message);
  void reply_failure(std::uint32_t id, std::uint8_t type, std::exception_ptr failure);
  // Answers `d` with `on_value`'s packet, or with the status of its failure.
  template <class T, class F>
  void answer(std::uint32_t id, std::uint8_t type, Deferred<T> d, F on_value);
  void answer_ok(std::uint32_t id, std::uint8_t type, Deferred<void> d);
  // Answers an OPEN or OPENDIR with a new handle: `to_handle(value, keep)`
  // makes it, or, when keep is false (the channel has ended), lets go of
  // the value and makes none.
  template <class T, class ToHandle>
  void answer_open(std::uint32_t id, std::uint8_t type, Deferred<T> d, ToHandle to_handle);

  std::shared_ptr<SFTPUserHandler> handler_;
  Send send_;
  std::function<bool()> congested_;
  PacketFramer framer_;
  std::size_t unanswered_ = 0;
  bool resuming_ = false;
  std::map<Bytes, Handle> handles_;
  std::size_t opening_ = 0;  // OPEN and OPENDIR requests not answered yet
  std::uint64_t next_handle_ = 0;
  bool finishing_ = false;     // no more input
  bool input_broken_ = false;  // what waits can no longer be framed
  bool finished_ = false;      // every handle closed; nothing more is done
  std::vector<Deferred<void>> finish_waiters_;
  util::DelayedCall finish_deadline_;
  std::shared_ptr<RequestDispatcher> keep_alive_;  // while finishing
};

}  // namespace merva::sftp
