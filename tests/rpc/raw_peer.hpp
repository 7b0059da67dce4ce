// A hand-driven RPC peer, for tests of what a well-behaved tub never does:
// it negotiates claiming any tub id, runs TLS with any certificate, then
// writes raw frames (of any announced length) and reads what comes back.
// Its coroutines run on the test's loop (co_spawn them, or use to_deferred).
#pragma once

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "node/rpc/certificate.hpp"
#include "node/rpc/connection.hpp"
#include "node/rpc/wire_format.hpp"
#include "node/util/cbor.hpp"
#include "node/util/value.hpp"

namespace merva::rpc::testing {

struct RawPeer {
  // Shared, so a peer can be copied out of a Deferred.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<TlsStream> stream;
};

// Connects to 127.0.0.1:`port`, asks for tub `target` claiming to be
// `claimed`, and on "101" runs TLS as the client with `certificate`.
inline boost::asio::awaitable<RawPeer> raw_connect(std::uint16_t port, std::string target,
                                                   std::string claimed,
                                                   const NodeCertificate& certificate) {
  namespace asio = boost::asio;
  namespace ssl = boost::asio::ssl;
  auto executor = co_await asio::this_coro::executor;
  RawPeer peer;
  peer.tls = std::make_shared<ssl::context>(ssl::context::tls);
  peer.tls->use_certificate(asio::buffer(certificate.certificate_pem()), ssl::context::pem);
  peer.tls->use_private_key(asio::buffer(certificate.private_key_pem()), ssl::context::pem);
  peer.tls->set_verify_mode(ssl::verify_none);
  asio::ip::tcp::socket socket(executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  std::string request =
      std::string(wire::NEGOTIATION_PREFIX) + target + " HTTP/1.1\r\nHost: " + target +
      "\r\nUpgrade: " + std::string(wire::UPGRADE_TOKEN) + "\r\nConnection: Upgrade\r\n" +
      std::string(wire::CLIENT_TUB_HEADER) + ": " + claimed + "\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string head;
  co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                  asio::use_awaitable);
  if (head.compare(0, 13, "HTTP/1.1 101 ") != 0) throw std::runtime_error("refused: " + head);
  peer.stream = std::make_shared<TlsStream>(std::move(socket), *peer.tls);
  co_await peer.stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_return peer;
}

// The 4-byte big-endian length of a frame.
inline Bytes frame_header(std::uint32_t length) {
  return {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
          std::uint8_t(length)};
}

// A whole frame holding `value`.
inline Bytes frame_of(const Value& value) {
  Bytes frame(4);
  util::cbor::encode(value, frame);
  Bytes head = frame_header(static_cast<std::uint32_t>(frame.size() - 4));
  std::copy(head.begin(), head.end(), frame.begin());
  return frame;
}

// False when the other side has closed the connection.
inline boost::asio::awaitable<bool> raw_write(RawPeer& peer, BytesView bytes) {
  boost::system::error_code ec;
  co_await boost::asio::async_write(*peer.stream, boost::asio::buffer(bytes.data(), bytes.size()),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}

// The next frame's value, or none when the other side closed the connection.
inline boost::asio::awaitable<std::optional<Value>> raw_read_frame(RawPeer& peer) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  std::uint8_t head[4];
  co_await asio::async_read(*peer.stream, asio::buffer(head),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  std::uint32_t length = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                         (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
  Bytes body(length);
  co_await asio::async_read(*peer.stream, asio::buffer(body),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return util::cbor::decode(body);
}

}  // namespace merva::rpc::testing
