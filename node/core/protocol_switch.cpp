// The protocol switch; see protocol_switch.hpp.
#include "node/core/protocol_switch.hpp"

#include <algorithm>
#include <cstring>

#include "node/rpc/wire_format.hpp"

namespace merva {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Bytes asked for per read while sniffing. Whatever arrives is handed on
// whole, so one read usually holds the whole negotiation request or client
// hello.
constexpr std::size_t SNIFF_READ = 4096;

// Closes at once, without flushing: a reset, not a graceful close.
void abort_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace

struct RpcOrHttpForTub::Sniff {
  explicit Sniff(tcp::socket s, std::uint64_t id_in) : socket(std::move(s)), id(id_in) {}
  tcp::socket socket;
  std::uint64_t id;
  Bytes buffer;
  util::DelayedCall timer;
};

RpcOrHttpForTub::RpcOrHttpForTub(rpc::Tub& tub, double sniff_timeout)
    : tub_(tub), loop_(tub.loop()), sniff_timeout_(sniff_timeout) {}

RpcOrHttpForTub::~RpcOrHttpForTub() { stop(); }

void RpcOrHttpForTub::accepted(tcp::socket socket) {
  std::uint64_t id = next_id_++;
  auto sniff = std::make_shared<Sniff>(std::move(socket), id);
  std::weak_ptr<RpcOrHttpForTub> weak = weak_from_this();
  sniff->timer = loop_.call_later(sniff_timeout_, [weak, id] {
    if (auto self = weak.lock()) self->abort(id);
  });
  sniffing_.emplace(id, sniff);
  read_more(sniff);
}

void RpcOrHttpForTub::read_more(const std::shared_ptr<Sniff>& sniff) {
  std::size_t had = sniff->buffer.size();
  sniff->buffer.resize(had + SNIFF_READ);
  std::weak_ptr<RpcOrHttpForTub> weak = weak_from_this();
  // The handler holds the Sniff, so the socket and buffer outlive the read
  // even when the switch goes first.
  sniff->socket.async_read_some(
      asio::buffer(sniff->buffer.data() + had, SNIFF_READ),
      [weak, sniff, had](const boost::system::error_code& ec, std::size_t n) {
        sniff->buffer.resize(had + n);
        auto self = weak.lock();
        if (!self || !self->sniffing_.contains(sniff->id)) return;  // aborted or stopped
        if (ec) {
          // The peer went away (or reset) while we sniffed.
          self->abort(sniff->id);
          return;
        }
        if (sniff->buffer.size() < SNIFF_SIZE) {
          self->read_more(sniff);
          return;
        }
        self->decide(sniff->id);
      });
}

void RpcOrHttpForTub::decide(std::uint64_t id) {
  auto it = sniffing_.find(id);
  if (it == sniffing_.end()) return;
  std::shared_ptr<Sniff> sniff = std::move(it->second);
  sniffing_.erase(it);
  if (sniff->timer.active()) sniff->timer.cancel();
  const std::string_view prefix = rpc::wire::NEGOTIATION_PREFIX;
  static_assert(rpc::wire::NEGOTIATION_PREFIX.size() == SNIFF_SIZE);
  bool rpc = std::memcmp(sniff->buffer.data(), prefix.data(), SNIFF_SIZE) == 0;
  if (rpc) {
    tub_.handle_incoming(std::move(sniff->socket), std::move(sniff->buffer));
  } else if (https_factory_) {
    https_factory_->handle_incoming(std::move(sniff->socket), std::move(sniff->buffer));
  } else {
    // Not RPC, and no storage server attached to answer HTTPS.
    abort_socket(sniff->socket);
  }
}

void RpcOrHttpForTub::abort(std::uint64_t id) {
  auto it = sniffing_.find(id);
  if (it == sniffing_.end()) return;
  std::shared_ptr<Sniff> sniff = std::move(it->second);
  sniffing_.erase(it);
  if (sniff->timer.active()) sniff->timer.cancel();
  abort_socket(sniff->socket);
}

void RpcOrHttpForTub::stop() {
  auto sniffing = std::move(sniffing_);
  sniffing_.clear();
  for (auto& [id, sniff] : sniffing) {
    if (sniff->timer.active()) sniff->timer.cancel();
    abort_socket(sniff->socket);
  }
}

std::unique_ptr<rpc::Tub> create_tub_with_https_support(util::EventLoop& loop,
                                                        std::optional<std::string> certificate_file,
                                                        rpc::TubOptions options,
                                                        double sniff_timeout) {
  std::unique_ptr<rpc::Tub> tub = rpc::Tub::create(loop, std::move(certificate_file), options);
  tub->set_connection_switch(std::make_shared<RpcOrHttpForTub>(*tub, sniff_timeout));
  return tub;
}

std::shared_ptr<RpcOrHttpForTub> protocol_switch_of(const rpc::Tub& tub) {
  return std::dynamic_pointer_cast<RpcOrHttpForTub>(tub.connection_switch());
}

}  // namespace merva
