// The TLS writer: see tls_writer.hpp.
#include "node/util/tls_writer.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <climits>
#include <new>

namespace merva::util {

namespace {

// The session's output: a BIO that appends every record to the bytes it
// owns, which the writer takes whole (no copy) for its socket write. It
// never refuses a write, so sealing never waits.
struct Sink {
  Bytes pending;
};

int sink_write(BIO* bio, const char* data, int length) {
  if (length <= 0) return 0;
  auto* sink = static_cast<Sink*>(BIO_get_data(bio));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  sink->pending.insert(sink->pending.end(), bytes, bytes + length);
  return length;
}

long sink_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return static_cast<long>(static_cast<Sink*>(BIO_get_data(bio))->pending.size());
    default:
      return 0;
  }
}

int sink_create(BIO* bio) {
  BIO_set_data(bio, new (std::nothrow) Sink);
  if (BIO_get_data(bio) == nullptr) return 0;
  BIO_set_init(bio, 1);
  return 1;
}

int sink_destroy(BIO* bio) {
  delete static_cast<Sink*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

struct SinkMethod {
  int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
  BIO_METHOD* method = BIO_meth_new(type, "merva TLS output");
};

const SinkMethod& sink_method() {
  static const SinkMethod sink = [] {
    SinkMethod m;
    if (m.method == nullptr || BIO_meth_set_write(m.method, sink_write) != 1 ||
        BIO_meth_set_ctrl(m.method, sink_ctrl) != 1 ||
        BIO_meth_set_create(m.method, sink_create) != 1 ||
        BIO_meth_set_destroy(m.method, sink_destroy) != 1) {
      throw std::bad_alloc();
    }
    return m;
  }();
  return sink;
}

Sink& sink_of(SSL* ssl) { return *static_cast<Sink*>(BIO_get_data(SSL_get_wbio(ssl))); }

}  // namespace

TlsWriter::TlsWriter(Stream& stream) : stream_(stream) {
  SSL* ssl = stream_.native_handle();
  BIO* current = SSL_get_wbio(ssl);
  if (current != nullptr && BIO_method_type(current) == sink_method().type) return;
  BIO* sink = BIO_new(sink_method().method);
  if (sink == nullptr) throw std::bad_alloc();
  // The session holds one reference for each direction, so the read side
  // keeps Asio's BIO.
  SSL_set0_wbio(ssl, sink);
}

std::size_t TlsWriter::seal(const void* data, std::size_t size, boost::system::error_code& ec) {
  std::size_t done = 0;
  while (done < size) {
    const int piece = static_cast<int>(std::min<std::size_t>(size - done, INT_MAX));
    ERR_clear_error();
    const int wrote =
        SSL_write(stream_.native_handle(), static_cast<const char*>(data) + done, piece);
    if (wrote <= 0) {
      const unsigned long code = ERR_get_error();
      ec = code != 0 ? boost::system::error_code(static_cast<int>(code),
                                                 boost::asio::error::get_ssl_category())
                     : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
      return done;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return done;
}

void TlsWriter::take_output() {
  // The two buffers trade places: no copy, and both keep their capacity.
  Bytes& pending = sink_of(stream_.native_handle()).pending;
  output_.clear();
  std::swap(output_, pending);
}

}  // namespace merva::util
