// Large socket writes for a TLS stream. Asio's stream hands every 16 KiB
// record to the socket on its own (its BIO pair holds one record), so a
// megabyte costs some sixty system calls; kernel TLS cannot sit under that
// BIO pair either. A TlsWriter points the session's output at a memory BIO
// of its own instead, seals up to WRITE_PIECE bytes of plaintext into
// records there and sends them in one socket write, straight from the BIO's
// buffer.
//
// Once a writer has been made for a stream (after the handshake), every
// write to that stream goes through a TlsWriter: what the session writes on
// its own (an alert from a read) waits in the memory BIO for the next
// write. Reads stay on the stream. Any number of writers may be made for one
// stream, one after another; at most one write is in progress at a time, as
// with any Asio stream. Used by one thread at a time, the one that runs the
// stream's handlers (the loop, or a connection's transport thread).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

#include "node/util/bytes.hpp"

namespace merva::util {

class TlsWriter {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using executor_type = Stream::executor_type;
  // Plaintext sealed into one socket write, at most.
  static constexpr std::size_t WRITE_PIECE = 256 * 1024;

  // `stream` has finished its handshake and outlives the writer.
  explicit TlsWriter(Stream& stream);
  TlsWriter(const TlsWriter&) = delete;
  TlsWriter& operator=(const TlsWriter&) = delete;

  executor_type get_executor() { return stream_.get_executor(); }

  // Asio's AsyncWriteStream: seals a prefix of `buffers` (at most
  // WRITE_PIECE bytes, with any output the session had pending before it)
  // and completes with the plaintext bytes taken once the socket has them.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, taken = std::size_t{0}, started = false](
            auto& self, boost::system::error_code ec = {}, std::size_t = 0) mutable {
          if (!started) {
            started = true;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && taken < WRITE_PIECE && !ec;
                 ++it) {
              const boost::asio::const_buffer piece(*it);
              taken += seal(piece.data(), std::min(piece.size(), WRITE_PIECE - taken), ec);
            }
            if (!ec) take_output();
            if (ec) {
              failure_ = ec;
              taken = 0;
            }
            // Written even when empty (or failed), so the completion never
            // runs inside the initiation.
            boost::asio::async_write(stream_.next_layer(), boost::asio::buffer(output_),
                                     std::move(self));
            return;
          }
          output_.clear();
          if (!ec && failure_) std::swap(ec, failure_);
          self.complete(ec, ec ? 0 : taken);
        },
        token, stream_.next_layer());
  }

 private:
  // Seals `size` bytes into records in the memory BIO; the bytes taken.
  std::size_t seal(const void* data, std::size_t size, boost::system::error_code& ec);
  // Takes everything the memory BIO holds into output_.
  void take_output();

  Stream& stream_;
  Bytes output_;
  boost::system::error_code failure_;
};

}  // namespace merva::util
