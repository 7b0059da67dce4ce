#include "node/sftp/server.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <set>

#include "node/sftp/dispatcher.hpp"
#include "node/util/endpoint_description.hpp"
#include "node/util/log.hpp"
#include "node/util/transport_threads.hpp"
#include "node/util/unique_function.hpp"

namespace merva::sftp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view SERVER_FACILITY = "merva.sftp";
// A connection that has not logged in by then is dropped.
constexpr double LOGIN_GRACE_SECONDS = 120;
// Connections not logged in yet, per server; a newer one is dropped.
constexpr std::size_t MAX_UNAUTHENTICATED = 32;
// Channels open at once on one connection; a newer one is refused.
constexpr std::size_t MAX_CHANNELS = 8;
// The most bytes handed to libssh in one channel write.
constexpr std::size_t WRITE_PIECE = 32768;
// Unsent output of a channel above which it takes no new requests: a few
// windows' worth, so a client that reads keeps the channel busy.
constexpr std::size_t OUTPUT_HIGH_WATER = 4 * 1024 * 1024;
// Channel input handed to the loop and not yet taken by it above which the
// session stops reading the socket: a loop that falls behind slows the
// client down rather than gather its bytes.
constexpr std::size_t INBOUND_HIGH_WATER = 4 * 1024 * 1024;

void log(std::string_view text, util::LogFields fields = {},
         util::LogLevel level = util::LogLevel::OPERATIONAL) {
  util::msg(text, std::move(fields), {.level = level, .facility = SERVER_FACILITY});
}

}  // namespace

// --- One SSH connection -------------------------------------------------------
//
// A connection is two halves. `SshSession` holds the libssh session: its
// socket, packet crypto and channels. It runs on the loop for the key
// exchange and the login (the login needs the accounts and the grid), then
// moves for good to a transport thread, so that the loop does only SFTP work
// while the bytes of a transfer are enciphered and sent beside it.
// `Connection` is the loop's half: the user handler and each SFTP channel's
// dispatcher. The halves talk by posting: the session hands the loop its
// channels' bytes and events in order, once per turn of its own; the loop
// hands it the answers it made in a turn at once, so they leave in full SSH
// packets.

namespace {

class Connection;

// A channel's output waiting for the window: the answers as they were
// made, sent from the front without copying them again. A piece that would
// end a little past an answer takes the start of the next one with it,
// gathered into `staging`, so an answer's last few bytes need no SSH packet
// of their own.
class Outbox {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void add(Bytes more) {
    if (more.empty()) return;
    size_ += more.size();
    chunks_.push_back(std::move(more));
  }
  void add(std::string_view more) { add(to_bytes(more)); }
  // The next `max` bytes at most, from the front.
  BytesView front(std::size_t max) {
    BytesView first = BytesView(chunks_.front()).subspan(start_);
    if (first.size() >= max || chunks_.size() == 1) return first.first(std::min(max, first.size()));
    staging_.assign(first.begin(), first.end());
    for (auto it = std::next(chunks_.begin()); it != chunks_.end() && staging_.size() < max; ++it) {
      append(staging_, BytesView(*it).first(std::min(it->size(), max - staging_.size())));
    }
    return staging_;
  }
  void consume(std::size_t n) {
    size_ -= n;
    while (n > 0) {
      std::size_t left = chunks_.front().size() - start_;
      if (n < left) {
        start_ += n;
        return;
      }
      n -= left;
      chunks_.pop_front();
      start_ = 0;
    }
  }

 private:
  std::deque<Bytes> chunks_;
  std::size_t start_ = 0;  // of the front chunk, sent
  std::size_t size_ = 0;
  Bytes staging_;
};

using Counter = std::shared_ptr<std::atomic<std::size_t>>;

class SshSession;

// One session channel as libssh's side keeps it: the SFTP subsystem, a
// refused shell or command, or the one command that is answered.
struct SshChannel {
  SshSession* session = nullptr;
  std::uint32_t id = 0;  // its index in the session's channels
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  bool sftp = false;
  Outbox out;
  Outbox err;
  // The SFTP answers the loop handed over that libssh has not taken yet:
  // the loop takes no new requests while there are too many.
  Counter unsent = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<int> exit_status;  // set: end the channel once the output is out
  bool ended = false;
};

// The libssh session of one connection. Everything here runs on one thread
// at a time: the loop until the login, then the transport thread it was
// handed to. The loop's half reaches it only through `Connection::to_ssh`,
// and it reaches the loop only through `tell` (delivered by `after`).
class SshSession : public std::enable_shared_from_this<SshSession> {
 public:
  // A step's work on the session.
  using Step = util::UniqueFunction<void(SshSession&)>;

  SshSession(util::EventLoop& loop, ssh_session session, int fd, std::weak_ptr<Connection> owner)
      : mailbox_(loop.mailbox()), session_(session), owner_(std::move(owner)) {
    watch_.emplace(loop.io(), fd);
  }
  ~SshSession() { shutdown(); }
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  // The channels' input handed to the loop and not yet taken by it.
  const Counter& inbound() const { return inbound_; }

  // On the loop.
  void start() {
    ssh_set_blocking(session_, 0);
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);
    server_callbacks_.userdata = this;
    server_callbacks_.auth_pubkey_function = &SshSession::on_auth_pubkey;
    server_callbacks_.channel_open_request_session_function = &SshSession::on_channel_open;
    ssh_callbacks_init(&server_callbacks_);
    ssh_set_server_callbacks(session_, &server_callbacks_);
    run([](SshSession& s) { s.drive(); });
  }

  // Runs `step`, then hands the loop what it made and waits for the socket.
  void run(Step step) {
    if (closed_) return;
    step(*this);
    after();
  }

  // The loop's answers for SFTP channel `id`, in order.
  void add_output(std::uint32_t id, std::vector<Bytes> packets) {
    SshChannel& ch = *channels_.at(id);
    if (ch.ended) return;
    for (Bytes& p : packets) ch.out.add(std::move(p));
    flush_all();
  }

  // Ends channel `id` with `status` once its output is out.
  void end_channel(std::uint32_t id, int status) {
    SshChannel& ch = *channels_.at(id);
    if (ch.ended) return;
    ch.exit_status = status;
    flush_all();
  }

  // Closes the session and its socket; nothing more happens on it.
  void shutdown() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    if (watch_) watch_->close(ignored);
    if (event_) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
      event_ = nullptr;
    }
    if (session_) {
      ssh_disconnect(session_);
      ssh_free(session_);  // frees the channels and closes the socket
      session_ = nullptr;
    }
  }

 private:
  // Something for the loop to do, in order with the rest: either `act`
  // (given the connection, null once it is gone) or, without one, the next
  // bytes of SFTP channel `channel`.
  struct Event {
    std::uint32_t channel = 0;
    Bytes input;
    util::UniqueFunction<void(Connection*)> act;
  };

  void tell(util::UniqueFunction<void(Connection*)> act) {
    Event e;
    e.act = std::move(act);
    events_.push_back(std::move(e));
  }
  void note(std::string text, util::LogFields fields = {},
            util::LogLevel level = util::LogLevel::OPERATIONAL) {
    tell([text = std::move(text), fields = std::move(fields), level](Connection*) mutable {
      log(text, std::move(fields), level);
    });
  }
  void input(const SshChannel& ch, BytesView data) {
    inbound_->fetch_add(data.size());
    if (!events_.empty() && !events_.back().act && events_.back().channel == ch.id) {
      append(events_.back().input, data);
    } else {
      Event e;
      e.channel = ch.id;
      e.input.assign(data.begin(), data.end());
      events_.push_back(std::move(e));
    }
  }

  // What this step made for the loop goes there in one post. A session on
  // the loop that has just logged in moves to its transport thread now.
  void after();
  void deliver();
  void hand_over();

  // Work for a later step on the transport thread: after what libssh sends
  // for the current request.
  void later(Step step) {
    asio::post(*transport_, [self = shared_from_this(), step = std::move(step)]() mutable {
      self->run(std::move(step));
    });
  }

  // The session failed or the client left: the loop ends the connection.
  void fail();

  static int on_auth_pubkey(ssh_session, const char* user, ssh_key_struct* key, char state,
                            void* userdata);

  static ssh_channel on_channel_open(ssh_session session, void* userdata) {
    auto* self = static_cast<SshSession*>(userdata);
    // Channels open on the transport thread only: a client asks for one
    // once it has heard of its login, which by then has moved the session.
    if (!self->logged_in_ || self->on_loop_) return nullptr;
    std::size_t open = std::count_if(self->channels_.begin(), self->channels_.end(),
                                     [](const auto& ch) { return !ch->ended; });
    if (open >= MAX_CHANNELS) {
      self->note("channel refused: %(n)d channels are open on this connection",
                 {{"n", MAX_CHANNELS}}, util::LogLevel::UNUSUAL);
      return nullptr;
    }
    ssh_channel channel = ssh_channel_new(session);
    if (channel == nullptr) return nullptr;
    auto ch = std::make_unique<SshChannel>();
    ch->session = self;
    ch->id = static_cast<std::uint32_t>(self->channels_.size());
    ch->channel = channel;
    ssh_channel_callbacks_struct& cb = ch->callbacks;
    cb.userdata = ch.get();
    cb.channel_data_function = &SshSession::on_data;
    cb.channel_eof_function = &SshSession::on_eof;
    cb.channel_close_function = &SshSession::on_channel_close;
    cb.channel_pty_request_function = [](ssh_session, ssh_channel, const char*, int, int, int, int,
                                         void* ud) {
      static_cast<SshChannel*>(ud)->session->note("getPty");
      return 0;
    };
    cb.channel_pty_window_change_function = [](ssh_session, ssh_channel, int, int, int, int,
                                               void* ud) {
      static_cast<SshChannel*>(ud)->session->note("windowChanged");
      return 0;
    };
    cb.channel_shell_request_function = [](ssh_session, ssh_channel, void* ud) {
      auto* ch = static_cast<SshChannel*>(ud);
      if (ch->sftp) return 1;
      ch->session->note("openShell");
      ch->session->later_refuse(ch);
      return 0;
    };
    cb.channel_exec_request_function = &SshSession::on_exec;
    cb.channel_subsystem_request_function = &SshSession::on_subsystem;
    cb.channel_write_wontblock_function = [](ssh_session, ssh_channel, std::uint32_t, void* ud) {
      static_cast<SshChannel*>(ud)->session->flush_all();
      return 0;
    };
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(channel, &cb);
    self->channels_.push_back(std::move(ch));
    return channel;
  }

  static int on_subsystem(ssh_session, ssh_channel, const char* subsystem, void* ud);

  static int on_exec(ssh_session, ssh_channel, const char* command, void* ud) {
    auto* ch = static_cast<SshChannel*>(ud);
    if (ch->sftp) return 1;
    // Commands are not logged: they come from the client as they are.
    if (std::string_view(command) == "df -P -k /") {
      ch->session->note("execCommand df");
      ch->session->later([ch](SshSession& s) {
        ch->out.add(DF_ANSWER);
        ch->exit_status = 0;
        s.flush_all();
      });
    } else {
      ch->session->note("execCommand refused");
      ch->session->later_refuse(ch);
    }
    return 0;
  }

  // After the request's reply has gone out: the refusal on the error stream
  // and exit status 1.
  void later_refuse(SshChannel* ch) {
    later([ch](SshSession& s) {
      ch->err.add(SHELL_REFUSAL);
      ch->exit_status = 1;
      s.flush_all();
    });
  }

  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr,
                     void* ud) {
    auto* ch = static_cast<SshChannel*>(ud);
    if (is_stderr || len == 0 || !ch->sftp || ch->ended) return static_cast<int>(len);
    ch->session->input(*ch, BytesView(static_cast<const std::uint8_t*>(data), len));
    return static_cast<int>(len);
  }

  static void on_eof(ssh_session, ssh_channel, void* ud);
  static void on_channel_close(ssh_session, ssh_channel, void* ud);

  // Writes what the channels hold, as far as the windows let it.
  void flush_all() {
    if (closed_ || failed_ || in_flush_) return;
    in_flush_ = true;
    for (std::size_t i = 0; i < channels_.size(); ++i) flush(*channels_[i]);
    in_flush_ = false;
  }

  void flush(SshChannel& ch) {
    for (Outbox* buffer : {&ch.err, &ch.out}) {
      bool is_err = buffer == &ch.err;
      while (!buffer->empty() && !ch.ended && !failed_) {
        std::uint32_t window = ssh_channel_window_size(ch.channel);
        if (window == 0) return;
        BytesView piece = buffer->front(std::min<std::size_t>(window, WRITE_PIECE));
        auto n = static_cast<std::uint32_t>(piece.size());
        int rc = is_err ? ssh_channel_write_stderr(ch.channel, piece.data(), n)
                        : ssh_channel_write(ch.channel, piece.data(), n);
        if (rc == SSH_ERROR) return fail();
        if (rc == 0) return;
        buffer->consume(static_cast<std::size_t>(rc));
        if (!is_err && ch.sftp) sent(ch, static_cast<std::size_t>(rc));
      }
    }
    if (ch.exit_status && !ch.ended && !failed_) {
      ssh_channel_request_send_exit_status(ch.channel, *ch.exit_status);
      ssh_channel_send_eof(ch.channel);
      ssh_channel_close(ch.channel);
      ch.ended = true;
    }
  }

  // Output taken by libssh: a channel that falls below the mark takes
  // requests again.
  void sent(SshChannel& ch, std::size_t n);

  // Lets libssh work on what the socket has.
  void drive() {
    if (failed_) return;
    if (!kex_done_) {
      int rc = ssh_handle_key_exchange(session_);
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) {
        note("key exchange failed: %(why)s", {{"why", std::string(ssh_get_error(session_))}},
             util::LogLevel::UNUSUAL);
        return fail();
      }
      kex_done_ = true;
      event_ = ssh_event_new();
      if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) return fail();
    }
    // The client's small packets (requests, window adjustments) wait under
    // Nagle's rule for the ACK of its previous one, which the kernel here
    // would hold back up to 40 ms when nothing goes back at once: ACKed
    // at once instead. The mode does not last, so it is set on every turn.
    int one = 1;
    ::setsockopt(watch_->native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    int rc = ssh_event_dopoll(event_, 0);
    if (rc == SSH_ERROR || !ssh_is_connected(session_)) return fail();
    flush_all();
  }

  // Waits for the socket: to read while the loop keeps up with the input
  // (else the client waits in TCP's flow control until it does), to write
  // while libssh has output pending.
  void arm() {
    if (closed_ || failed_ || !watch_) return;
    std::weak_ptr<SshSession> weak = weak_from_this();
    auto on_ready = [weak, live = live_](bool read, const boost::system::error_code& ec) {
      if (!*live) return;  // the wait of the loop's era, ended by the move
      auto self = weak.lock();
      if (!self || self->closed_) return;
      (read ? self->reading_ : self->writing_) = false;
      self->run([ec](SshSession& s) {
        if (ec) return s.fail();
        s.drive();
      });
    };
    if (!reading_ && inbound_->load() < INBOUND_HIGH_WATER) {
      reading_ = true;
      watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                         [on_ready](const boost::system::error_code& ec) { on_ready(true, ec); });
    }
    if (!writing_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)) {
      writing_ = true;
      watch_->async_wait(asio::posix::stream_descriptor::wait_write,
                         [on_ready](const boost::system::error_code& ec) { on_ready(false, ec); });
    }
  }

  std::shared_ptr<util::LoopMailbox> mailbox_;
  ssh_session session_;
  ssh_event event_ = nullptr;
  // A duplicate of libssh's socket, watched by Asio on the thread the
  // session runs on.
  std::optional<asio::posix::stream_descriptor> watch_;
  std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
  std::weak_ptr<Connection> owner_;  // locked on the loop only
  asio::io_context* transport_ = nullptr;  // set by the move
  ssh_server_callbacks_struct server_callbacks_{};
  std::vector<std::unique_ptr<SshChannel>> channels_;
  std::vector<Event> events_;
  Counter inbound_ = std::make_shared<std::atomic<std::size_t>>(0);
  bool on_loop_ = true;
  bool logged_in_ = false;
  bool kex_done_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool in_flush_ = false;
  bool failed_ = false;
  bool closed_ = false;
};

// The loop's half of a connection: the login, the user handler and the
// dispatchers of its SFTP channels. Loop thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(util::EventLoop& loop, std::shared_ptr<const AccountFileChecker> checker,
             SFTPClient client, std::function<void(Connection*)> on_closed)
      : loop_(loop),
        checker_(std::move(checker)),
        client_(std::move(client)),
        on_closed_(std::move(on_closed)) {}

  ~Connection() { release(); }

  bool logged_in() const { return handler_ != nullptr; }

  void start(ssh_session session, int fd) {
    ssh_ = std::make_shared<SshSession>(loop_, session, fd, weak_from_this());
    inbound_ = ssh_->inbound();
    std::weak_ptr<Connection> weak = weak_from_this();
    login_deadline_ = loop_.call_later(LOGIN_GRACE_SECONDS, [weak] {
      if (auto self = weak.lock(); self && !self->handler_) {
        log("login took too long; connection dropped", {}, util::LogLevel::UNUSUAL);
        self->close();
      }
    });
    ssh_->start();
  }

  // Ends the connection in a later turn (never inside libssh's callbacks).
  void close() {
    if (closing_) return;
    closing_ = true;
    asio::post(loop_.io(), [self = shared_from_this()] { self->finish_close(); });
  }

  // --- What the session calls or tells.

  // A public key offered for a login, while the session runs on the loop.
  int authenticate(const std::string& name, ssh_key_struct* key, char state) {
    std::optional<bool> signed_ok;
    if (state != SSH_PUBLICKEY_STATE_NONE) signed_ok = state == SSH_PUBLICKEY_STATE_VALID;
    switch (checker_->check(name, key, signed_ok)) {
      case KeyCheck::probe_ok:
        return SSH_AUTH_SUCCESS;  // answered as "key acceptable", not as a login
      case KeyCheck::accepted:
        try {
          login(name);
          return SSH_AUTH_SUCCESS;
        } catch (const std::exception& e) {
          log("login failed: %(why)s", {{"why", std::string(e.what())}}, util::LogLevel::UNUSUAL);
          return SSH_AUTH_DENIED;
        }
      case KeyCheck::denied:
        break;
    }
    return SSH_AUTH_DENIED;
  }

  // The session runs on `transport` from now on.
  void moved(asio::io_context& transport) { transport_ = &transport; }

  void open_sftp(std::uint32_t id, Counter unsent) {
    if (closing_ || !handler_) return;
    std::weak_ptr<Connection> weak = weak_from_this();
    LoopChannel& ch = channels_[id];
    ch.unsent = unsent;
    ch.dispatcher = std::make_shared<RequestDispatcher>(
        handler_,
        [weak, id](Bytes packet) {
          if (auto conn = weak.lock()) conn->answer(id, std::move(packet));
        },
        [unsent] { return unsent->load() >= OUTPUT_HIGH_WATER; });
  }

  void take_input(std::uint32_t id, Bytes data) {
    std::size_t n = data.size();
    if (auto it = channels_.find(id); it != channels_.end()) take_requests(it->second, data);
    // Below half the mark the session reads the socket again.
    std::size_t before = inbound_->fetch_sub(n);
    if (before >= INBOUND_HIGH_WATER / 2 && before - n < INBOUND_HIGH_WATER / 2) {
      to_ssh([](SshSession&) {});
    }
  }

  // The client has nothing more to send: an SFTP channel ends once the
  // requests it sent are answered (a CLOSE among them commits first) and
  // the answers are out.
  void input_ended(std::uint32_t id) {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    LoopChannel& ch = it->second;
    if (!ch.dispatcher || ch.ended || ch.dispatcher->finished()) return;
    std::weak_ptr<Connection> weak = weak_from_this();
    (void)ch.dispatcher->finish(true).then([weak, id] {
      if (auto conn = weak.lock(); conn && !conn->channels_[id].ended && !conn->closed_) {
        conn->ship_answers();
        conn->to_ssh([id](SshSession& s) { s.end_channel(id, 0); });
      }
    });
  }

  // No answer can go out any more; what the channel's requests commit is
  // still committed.
  void channel_closed(std::uint32_t id) {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    it->second.ended = true;
    it->second.pending.clear();
    if (it->second.dispatcher) (void)it->second.dispatcher->finish(false);
  }

  // Channel `id` has room for answers again.
  void resume(std::uint32_t id) {
    if (auto it = channels_.find(id); it != channels_.end()) {
      take_requests(it->second, {});
    }
  }

 private:
  struct LoopChannel {
    std::shared_ptr<RequestDispatcher> dispatcher;
    Counter unsent;
    std::vector<Bytes> pending;  // answers made this turn
    bool ended = false;
  };

  void login(const std::string& name) {
    FTPAvatarID avatar = checker_->avatar_for(name);
    NodePtr root = client_.create_node_from_uri(avatar.rootcap);
    handler_ = std::make_shared<SFTPUserHandler>(
        client_.create_node_from_uri, root, avatar.username, client_.convergence, client_.tempdir,
        client_.make_key_pass);
    if (login_deadline_.active()) login_deadline_.cancel();
    log("login of %(user)s", {{"user", name}});
  }

  // Runs `step` on the session: at once while it is on the loop, else in
  // order on its transport thread.
  void to_ssh(SshSession::Step step) {
    if (!ssh_) return;
    if (!transport_) return ssh_->run(std::move(step));
    asio::post(*transport_, [ssh = ssh_, step = std::move(step)]() mutable {
      ssh->run(std::move(step));
    });
  }

  void answer(std::uint32_t id, Bytes packet) {
    LoopChannel& ch = channels_[id];
    if (ch.ended || closed_) return;
    ch.unsent->fetch_add(packet.size());
    ch.pending.push_back(std::move(packet));
    flush_soon();
  }

  // Once the turns already queued have run (reads finish in a row): the
  // channels take on the requests that wait, and every answer made goes to
  // the session in one step.
  void flush_soon() {
    if (flush_posted_ || closed_) return;
    flush_posted_ = true;
    asio::post(loop_.io(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      for (auto& [id, ch] : self->channels_) self->take_requests(ch, {});
      self->ship_answers();
      self->flush_posted_ = false;
    });
  }

  void ship_answers() {
    std::vector<std::pair<std::uint32_t, std::vector<Bytes>>> batch;
    for (auto& [id, ch] : channels_) {
      if (!ch.pending.empty()) batch.emplace_back(id, std::exchange(ch.pending, {}));
    }
    if (batch.empty() || closed_) return;
    to_ssh([batch = std::move(batch)](SshSession& s) mutable {
      for (auto& [id, packets] : batch) s.add_output(id, std::move(packets));
    });
  }

  // Hands the channel's new bytes (none: only what waits) to its
  // dispatcher; a stream that is not SFTP, or a client that sends without
  // reading, loses the connection.
  void take_requests(LoopChannel& ch, BytesView data) {
    if (!ch.dispatcher || ch.ended || closing_) return;
    try {
      if (data.empty()) {
        ch.dispatcher->resume();
      } else {
        ch.dispatcher->feed(data);
      }
    } catch (const std::exception& e) {
      log("SFTP stream broken, connection dropped: %(why)s", {{"why", std::string(e.what())}},
          util::LogLevel::UNUSUAL);
      close();
    }
  }

  // The user logs out once every channel's pending CLOSEs have committed
  // (each channel bounds its wait); the connection goes at once.
  void finish_close() {
    if (closed_) return;
    closed_ = true;
    std::vector<Deferred<void>> finishing;
    for (auto& [_, ch] : channels_) {
      if (ch.dispatcher) finishing.push_back(ch.dispatcher->finish(false));
    }
    if (handler_) {
      auto handler = handler_;
      auto left = std::make_shared<std::size_t>(finishing.size());
      if (finishing.empty()) handler->logout();
      for (auto& d : finishing) {
        (void)d.then([handler, left] {
          if (--*left == 0) handler->logout();
        });
      }
    }
    release();
    on_closed_(this);
  }

  // The session shuts down where it runs, and is let go of there.
  void release() {
    if (login_deadline_.active()) login_deadline_.cancel();
    if (!ssh_) return;
    if (transport_) {
      asio::post(*transport_, [ssh = std::move(ssh_)] { ssh->shutdown(); });
    } else {
      ssh_->shutdown();
    }
    ssh_.reset();
  }

  util::EventLoop& loop_;
  std::shared_ptr<const AccountFileChecker> checker_;
  SFTPClient client_;
  std::function<void(Connection*)> on_closed_;
  std::shared_ptr<SshSession> ssh_;
  asio::io_context* transport_ = nullptr;  // where the session runs, once moved
  Counter inbound_;
  std::shared_ptr<SFTPUserHandler> handler_;  // set at login
  std::map<std::uint32_t, LoopChannel> channels_;  // the SFTP channels, by the session's id
  util::DelayedCall login_deadline_;
  bool flush_posted_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

// --- The session's parts that need the loop's half ---------------------------

int SshSession::on_auth_pubkey(ssh_session, const char* user, ssh_key_struct* key, char state,
                               void* userdata) {
  auto* self = static_cast<SshSession*>(userdata);
  if (!self->on_loop_ || self->logged_in_) return SSH_AUTH_DENIED;
  auto owner = self->owner_.lock();  // on the loop: not moved yet
  if (!owner) return SSH_AUTH_DENIED;
  int rc = owner->authenticate(user ? user : "", key, state);
  if (owner->logged_in()) self->logged_in_ = true;
  return rc;
}

int SshSession::on_subsystem(ssh_session, ssh_channel, const char* subsystem, void* ud) {
  auto* ch = static_cast<SshChannel*>(ud);
  if (std::string_view(subsystem) != "sftp" || ch->sftp || ch->exit_status) return 1;
  ch->sftp = true;
  ch->session->tell([id = ch->id, unsent = ch->unsent](Connection* c) {
    if (c) c->open_sftp(id, unsent);
  });
  return 0;
}

void SshSession::on_eof(ssh_session, ssh_channel, void* ud) {
  auto* ch = static_cast<SshChannel*>(ud);
  ch->session->note("eofReceived");
  if (!ch->sftp || ch->exit_status) return;
  ch->session->tell([id = ch->id](Connection* c) {
    if (c) c->input_ended(id);
  });
}

void SshSession::on_channel_close(ssh_session, ssh_channel, void* ud) {
  auto* ch = static_cast<SshChannel*>(ud);
  ch->session->note("closed");
  ch->ended = true;
  if (!ch->sftp) return;
  ch->session->tell([id = ch->id](Connection* c) {
    if (c) c->channel_closed(id);
  });
}

void SshSession::sent(SshChannel& ch, std::size_t n) {
  std::size_t before = ch.unsent->fetch_sub(n);
  if (before >= OUTPUT_HIGH_WATER && before - n < OUTPUT_HIGH_WATER) {
    tell([id = ch.id](Connection* c) {
      if (c) c->resume(id);
    });
  }
}

void SshSession::fail() {
  if (failed_) return;
  failed_ = true;
  tell([](Connection* c) {
    if (c) c->close();
  });
}

void SshSession::after() {
  deliver();
  if (on_loop_ && logged_in_ && !failed_ && !closed_) return hand_over();
  arm();
}

void SshSession::deliver() {
  if (events_.empty()) return;
  util::UniqueFunction<void()> task = [owner = owner_, events = std::move(events_)]() mutable {
    std::shared_ptr<Connection> conn = owner.lock();
    for (Event& e : events) {
      if (e.act) {
        e.act(conn.get());
      } else if (conn) {
        conn->take_input(e.channel, std::move(e.input));
      }
    }
  };
  events_.clear();
  // Once the loop is gone, so is the connection: the events go with it.
  (void)mailbox_->post(task);
}

void SshSession::hand_over() {
  auto owner = owner_.lock();
  if (!owner) return fail();
  asio::io_context& transport = util::transport_context();
  on_loop_ = false;
  transport_ = &transport;
  owner->moved(transport);
  // The loop's waits end as the descriptor is let go of; their handlers
  // find `live_` false and leave the session alone.
  *live_ = false;
  live_ = std::make_shared<bool>(true);
  int fd = watch_->release();
  watch_.reset();
  reading_ = writing_ = false;
  asio::post(transport, [self = shared_from_this(), fd, &transport] {
    self->watch_.emplace(transport, fd);
    // libssh may already hold the start of the client's next packet.
    self->run([](SshSession& s) { s.drive(); });
  });
}

}  // namespace

// --- The listening service ----------------------------------------------------

class SFTPServer::Listener : public util::Service {
 public:
  Listener(SFTPClient client, const std::string& accountfile, util::ListenEndpoint address,
           const std::string& pubkey_file, const std::string& privkey_file)
      : client_(std::move(client)),
        checker_(std::make_shared<AccountFileChecker>(accountfile)),
        address_(std::move(address)) {
    ssh_init();
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_file(pubkey_file.c_str(), &key) != SSH_OK) {
      throw std::invalid_argument("cannot read the SFTP host public key " + pubkey_file);
    }
    ssh_key_free(key);
    key = nullptr;
    if (ssh_pki_import_privkey_file(privkey_file.c_str(), nullptr, nullptr, nullptr, &key) !=
        SSH_OK) {
      throw std::invalid_argument("cannot read the SFTP host private key " + privkey_file);
    }
    ssh_key_free(key);
    bind_ = ssh_bind_new();
    if (bind_ == nullptr ||
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, privkey_file.c_str()) != SSH_OK) {
      throw std::runtime_error("cannot set up the SSH server");
    }
  }

  ~Listener() override {
    connections_.clear();
    if (bind_) ssh_bind_free(bind_);
  }

  void start_service() override {
    util::Service::start_service();
    util::EventLoop& loop = *client_.loop;
    asio::ip::address ip = address_.interface.empty()
                               ? asio::ip::address(asio::ip::address_v6::any())
                               : asio::ip::make_address(address_.interface);
    acceptor_ = std::make_shared<tcp::acceptor>(loop.io());
    tcp::endpoint endpoint(ip, address_.port);
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    if (ip.is_v6()) {
      boost::system::error_code ignored;
      acceptor_->set_option(asio::ip::v6_only(false), ignored);
    }
    acceptor_->bind(endpoint);
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    log("SFTP server listening on port %(port)d", {{"port", port_}});
    accept();
  }

  Deferred<void> stop_service() override {
    if (acceptor_) {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
    }
    auto connections = std::move(connections_);
    connections_.clear();
    for (auto& [_, c] : connections) c->close();
    return util::Service::stop_service();
  }

  std::uint16_t port() const { return port_; }

 private:
  void accept() {
    std::weak_ptr<Listener> weak = std::static_pointer_cast<Listener>(shared_from_this());
    auto acceptor = acceptor_;
    acceptor->async_accept(
        [weak, acceptor](const boost::system::error_code& ec, tcp::socket socket) {
          auto self = weak.lock();
          if (!self || !acceptor->is_open()) return;
          if (!ec) self->serve(std::move(socket));
          self->accept();
        });
  }

  void serve(tcp::socket socket) {
    std::size_t unauthenticated =
        std::count_if(connections_.begin(), connections_.end(),
                      [](const auto& entry) { return !entry.second->logged_in(); });
    if (unauthenticated >= MAX_UNAUTHENTICATED) {
      log("connection dropped: %(n)d connections are waiting to log in",
          {{"n", MAX_UNAUTHENTICATED}}, util::LogLevel::UNUSUAL);
      return;  // the socket closes as it goes
    }
    // Answers go out as soon as they are made: a client that waits for
    // each answer (libssh's sftp_write waits for every write's status)
    // would otherwise wait for the ACK of our previous segment, which its
    // delayed ACK holds back.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    int fd = socket.release();
    int watched = ::dup(fd);
    ssh_session session = ssh_new();
    if (watched < 0 || session == nullptr || ssh_bind_accept_fd(bind_, session, fd) != SSH_OK) {
      log("cannot take an SSH connection", {}, util::LogLevel::UNUSUAL);
      if (session) {
        ssh_free(session);
      } else {
        ::close(fd);
      }
      if (watched >= 0) ::close(watched);
      return;
    }
    std::weak_ptr<Listener> weak = std::static_pointer_cast<Listener>(shared_from_this());
    auto connection =
        std::make_shared<Connection>(*client_.loop, checker_, client_, [weak](Connection* c) {
          if (auto self = weak.lock()) self->connections_.erase(c);
        });
    connections_.emplace(connection.get(), connection);
    connection->start(session, watched);
  }

  SFTPClient client_;
  std::shared_ptr<const AccountFileChecker> checker_;
  util::ListenEndpoint address_;
  ssh_bind bind_ = nullptr;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::map<Connection*, std::shared_ptr<Connection>> connections_;
};

SFTPServer::SFTPServer(SFTPClient client, std::optional<std::string> accountfile,
                       std::string sftp_portstr, std::string pubkey_file,
                       std::string privkey_file) {
  set_name("frontend:sftp");
  if (!accountfile) throw NeedRootcapLookupScheme("must provide an account file");
  listener_ = std::make_shared<Listener>(std::move(client), *accountfile,
                                         util::parse_listen_endpoint(sftp_portstr, "[sftpd]port"),
                                         pubkey_file, privkey_file);
  add_service(listener_);
}

SFTPServer::~SFTPServer() = default;

std::uint16_t SFTPServer::port() const { return listener_->port(); }

}  // namespace merva::sftp
