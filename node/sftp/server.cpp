#include "node/sftp/server.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <set>

#include "node/sftp/dispatcher.hpp"
#include "node/util/endpoint_description.hpp"
#include "node/util/log.hpp"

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

void log(std::string_view text, util::LogFields fields = {},
         util::LogLevel level = util::LogLevel::OPERATIONAL) {
  util::msg(text, std::move(fields), {.level = level, .facility = SERVER_FACILITY});
}

}  // namespace

// --- One SSH connection -------------------------------------------------------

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

// One session channel: either the SFTP subsystem (with its dispatcher) or a
// refused shell or command, or the one command that is answered.
struct Channel {
  Connection* connection = nullptr;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::shared_ptr<RequestDispatcher> dispatcher;
  Outbox out;
  Outbox err;
  std::optional<int> exit_status;  // set: end the channel once the output is out
  bool ended = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(util::EventLoop& loop, std::shared_ptr<const AccountFileChecker> checker,
             SFTPClient client, ssh_session session, int fd,
             std::function<void(Connection*)> on_closed)
      : loop_(loop),
        checker_(std::move(checker)),
        client_(std::move(client)),
        session_(session),
        watch_(loop.io(), fd),
        on_closed_(std::move(on_closed)) {}

  ~Connection() { release(); }

  bool logged_in() const { return handler_ != nullptr; }

  void start() {
    ssh_set_blocking(session_, 0);
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);
    server_callbacks_.userdata = this;
    server_callbacks_.auth_pubkey_function = &Connection::on_auth_pubkey;
    server_callbacks_.channel_open_request_session_function = &Connection::on_channel_open;
    ssh_callbacks_init(&server_callbacks_);
    ssh_set_server_callbacks(session_, &server_callbacks_);
    std::weak_ptr<Connection> weak = weak_from_this();
    login_deadline_ = loop_.call_later(LOGIN_GRACE_SECONDS, [weak] {
      if (auto self = weak.lock(); self && !self->handler_) {
        log("login took too long; connection dropped", {}, util::LogLevel::UNUSUAL);
        self->close();
      }
    });
    drive();
  }

  // Ends the connection in a later turn (never inside libssh's callbacks).
  void close() {
    if (closing_) return;
    closing_ = true;
    asio::post(loop_.io(), [self = shared_from_this()] { self->finish_close(); });
  }

  // A flush once the turns already queued have run: the answers that they
  // make (reads finish in a row) leave together, in full SSH packets.
  void flush_soon() {
    if (flush_posted_ || closed_) return;
    flush_posted_ = true;
    asio::post(loop_.io(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->flush_posted_ = false;
        self->flush();
      }
    });
  }

  // Writes what the channels hold, as far as the windows let it; a channel
  // with room again takes on the requests that wait, and what they answer
  // at once goes out with the rest.
  void flush() {
    if (closed_ || in_flush_) return;
    in_flush_ = true;
    for (auto& ch : channels_) {
      flush(*ch);
      std::size_t unsent = ch->out.size();
      take_requests(*ch, {});
      if (ch->out.size() != unsent) flush(*ch);
    }
    in_flush_ = false;
    arm();
  }

 private:
  static int on_auth_pubkey(ssh_session, const char* user, ssh_key_struct* key, char state,
                            void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    std::optional<bool> signed_ok;
    if (state != SSH_PUBLICKEY_STATE_NONE) signed_ok = state == SSH_PUBLICKEY_STATE_VALID;
    std::string name = user ? user : "";
    switch (self->checker_->check(name, key, signed_ok)) {
      case KeyCheck::probe_ok:
        return SSH_AUTH_SUCCESS;  // answered as "key acceptable", not as a login
      case KeyCheck::accepted:
        try {
          self->login(name);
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

  void login(const std::string& name) {
    FTPAvatarID avatar = checker_->avatar_for(name);
    NodePtr root = client_.create_node_from_uri(avatar.rootcap);
    handler_ = std::make_shared<SFTPUserHandler>(
        client_.create_node_from_uri, root, avatar.username, client_.convergence, client_.tempdir,
        client_.make_key_pass);
    if (login_deadline_.active()) login_deadline_.cancel();
    log("login of %(user)s", {{"user", name}});
  }

  static ssh_channel on_channel_open(ssh_session session, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (!self->handler_) return nullptr;
    std::size_t open = std::count_if(self->channels_.begin(), self->channels_.end(),
                                     [](const auto& ch) { return !ch->ended; });
    if (open >= MAX_CHANNELS) {
      log("channel refused: %(n)d channels are open on this connection", {{"n", MAX_CHANNELS}},
          util::LogLevel::UNUSUAL);
      return nullptr;
    }
    ssh_channel channel = ssh_channel_new(session);
    if (channel == nullptr) return nullptr;
    auto ch = std::make_unique<Channel>();
    ch->connection = self;
    ch->channel = channel;
    ssh_channel_callbacks_struct& cb = ch->callbacks;
    cb.userdata = ch.get();
    cb.channel_data_function = &Connection::on_data;
    cb.channel_eof_function = &Connection::on_eof;
    cb.channel_close_function = &Connection::on_channel_close;
    cb.channel_pty_request_function = [](ssh_session, ssh_channel, const char*, int, int, int, int,
                                         void*) {
      log("getPty");
      return 0;
    };
    cb.channel_pty_window_change_function = [](ssh_session, ssh_channel, int, int, int, int,
                                               void*) {
      log("windowChanged");
      return 0;
    };
    cb.channel_shell_request_function = [](ssh_session, ssh_channel, void* ud) {
      log("openShell");
      static_cast<Channel*>(ud)->connection->later_refuse(static_cast<Channel*>(ud));
      return 0;
    };
    cb.channel_exec_request_function = &Connection::on_exec;
    cb.channel_subsystem_request_function = &Connection::on_subsystem;
    cb.channel_write_wontblock_function = [](ssh_session, ssh_channel, std::uint32_t, void* ud) {
      static_cast<Channel*>(ud)->connection->flush();
      return 0;
    };
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(channel, &cb);
    self->channels_.push_back(std::move(ch));
    return channel;
  }

  static int on_subsystem(ssh_session, ssh_channel, const char* subsystem, void* ud) {
    auto* ch = static_cast<Channel*>(ud);
    if (std::string_view(subsystem) != "sftp" || ch->dispatcher || ch->exit_status) return 1;
    Connection* self = ch->connection;
    std::weak_ptr<Connection> weak = self->weak_from_this();
    ch->dispatcher = std::make_shared<RequestDispatcher>(
        self->handler_,
        [weak, ch](Bytes packet) {
          if (auto conn = weak.lock()) {
            ch->out.add(std::move(packet));
            conn->flush_soon();
          }
        },
        [ch] { return ch->out.size() >= OUTPUT_HIGH_WATER; });
    return 0;
  }

  // Hands the channel's new bytes (none: only what waits) to its
  // dispatcher; a stream that is not SFTP, or a client that sends without
  // reading, loses the connection.
  void take_requests(Channel& ch, BytesView data) {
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

  static int on_exec(ssh_session, ssh_channel, const char* command, void* ud) {
    auto* ch = static_cast<Channel*>(ud);
    Connection* self = ch->connection;
    // Commands are not logged: they come from the client as they are.
    if (std::string_view(command) == "df -P -k /") {
      log("execCommand df");
      std::weak_ptr<Connection> weak = self->weak_from_this();
      util::eventually([weak, ch] {
        if (auto conn = weak.lock()) {
          ch->out.add(DF_ANSWER);
          ch->exit_status = 0;
          conn->flush();
        }
      });
    } else {
      log("execCommand refused");
      self->later_refuse(ch);
    }
    return 0;
  }

  // After the request's reply has gone out: the refusal on the error stream
  // and exit status 1.
  void later_refuse(Channel* ch) {
    std::weak_ptr<Connection> weak = weak_from_this();
    util::eventually([weak, ch] {
      if (auto conn = weak.lock()) {
        ch->err.add(SHELL_REFUSAL);
        ch->exit_status = 1;
        conn->flush();
      }
    });
  }

  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr,
                     void* ud) {
    auto* ch = static_cast<Channel*>(ud);
    if (is_stderr || len == 0) return static_cast<int>(len);
    ch->connection->take_requests(*ch, BytesView(static_cast<const std::uint8_t*>(data), len));
    return static_cast<int>(len);
  }

  // The client has nothing more to send: an SFTP channel ends once the
  // requests it sent are answered (a CLOSE among them commits first) and
  // the answers are out.
  static void on_eof(ssh_session, ssh_channel, void* ud) {
    auto* ch = static_cast<Channel*>(ud);
    log("eofReceived");
    if (!ch->dispatcher || ch->exit_status || ch->dispatcher->finished()) return;
    std::weak_ptr<Connection> weak = ch->connection->weak_from_this();
    (void)ch->dispatcher->finish(true).then([weak, ch] {
      if (auto conn = weak.lock(); conn && !ch->ended) {
        ch->exit_status = 0;
        conn->flush();
      }
    });
  }

  // No answer can go out any more; what the channel's requests commit is
  // still committed.
  static void on_channel_close(ssh_session, ssh_channel, void* ud) {
    auto* ch = static_cast<Channel*>(ud);
    log("closed");
    ch->ended = true;
    if (ch->dispatcher) (void)ch->dispatcher->finish(false);
  }

  void flush(Channel& ch) {
    if (ch.ended) return;
    for (Outbox* buffer : {&ch.err, &ch.out}) {
      bool is_err = buffer == &ch.err;
      while (!buffer->empty()) {
        std::uint32_t window = ssh_channel_window_size(ch.channel);
        if (window == 0) return;
        BytesView piece = buffer->front(std::min<std::size_t>(window, WRITE_PIECE));
        auto n = static_cast<std::uint32_t>(piece.size());
        int rc = is_err ? ssh_channel_write_stderr(ch.channel, piece.data(), n)
                        : ssh_channel_write(ch.channel, piece.data(), n);
        if (rc == SSH_ERROR) {
          close();
          return;
        }
        if (rc == 0) return;
        buffer->consume(static_cast<std::size_t>(rc));
      }
    }
    if (ch.exit_status) {
      ssh_channel_request_send_exit_status(ch.channel, *ch.exit_status);
      ssh_channel_send_eof(ch.channel);
      ssh_channel_close(ch.channel);
      ch.ended = true;
    }
  }

  // Lets libssh work on what the socket has, then waits for more.
  void drive() {
    if (closed_ || closing_) return;
    if (!kex_done_) {
      int rc = ssh_handle_key_exchange(session_);
      if (rc == SSH_AGAIN) return arm();
      if (rc != SSH_OK) {
        log("key exchange failed: %(why)s", {{"why", std::string(ssh_get_error(session_))}},
            util::LogLevel::UNUSUAL);
        return close();
      }
      kex_done_ = true;
      event_ = ssh_event_new();
      if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) return close();
    }
    // The client's small packets (requests, window adjustments) wait under
    // Nagle's rule for the ACK of its previous one, which the kernel here
    // would hold back up to 40 ms when nothing goes back at once: ACKed
    // at once instead. The mode does not last, so it is set on every turn.
    int one = 1;
    ::setsockopt(watch_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    int rc = ssh_event_dopoll(event_, 0);
    if (rc == SSH_ERROR || !ssh_is_connected(session_)) return close();
    flush();
  }

  void arm() {
    if (closed_ || closing_) return;
    std::weak_ptr<Connection> weak = weak_from_this();
    if (!reading_) {
      reading_ = true;
      watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [weak](const boost::system::error_code& ec) {
                          auto self = weak.lock();
                          if (!self) return;
                          self->reading_ = false;
                          if (ec) return self->close();
                          self->drive();
                        });
    }
    if (!writing_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)) {
      writing_ = true;
      watch_.async_wait(asio::posix::stream_descriptor::wait_write,
                        [weak](const boost::system::error_code& ec) {
                          auto self = weak.lock();
                          if (!self) return;
                          self->writing_ = false;
                          if (ec) return self->close();
                          self->drive();
                        });
    }
  }

  // The user logs out once every channel's pending CLOSEs have committed
  // (each channel bounds its wait); the connection goes at once.
  void finish_close() {
    if (closed_) return;
    closed_ = true;
    std::vector<Deferred<void>> finishing;
    for (auto& ch : channels_) {
      if (ch->dispatcher) finishing.push_back(ch->dispatcher->finish(false));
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

  void release() {
    if (login_deadline_.active()) login_deadline_.cancel();
    boost::system::error_code ignored;
    watch_.close(ignored);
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

  util::EventLoop& loop_;
  std::shared_ptr<const AccountFileChecker> checker_;
  SFTPClient client_;
  ssh_session session_;
  ssh_event event_ = nullptr;
  // A duplicate of libssh's socket, watched by Asio.
  asio::posix::stream_descriptor watch_;
  std::function<void(Connection*)> on_closed_;
  ssh_server_callbacks_struct server_callbacks_{};
  std::shared_ptr<SFTPUserHandler> handler_;  // set at login
  std::vector<std::unique_ptr<Channel>> channels_;
  util::DelayedCall login_deadline_;
  bool kex_done_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool in_flush_ = false;
  bool flush_posted_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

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
    auto connection = std::make_shared<Connection>(*client_.loop, checker_, client_, session,
                                                   watched, [weak](Connection* c) {
                                                     if (auto self = weak.lock())
                                                       self->connections_.erase(c);
                                                   });
    connections_.emplace(connection.get(), connection);
    connection->start();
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
