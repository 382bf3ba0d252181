// The byte stream under the signalling WebSocket and the WebSocket type over it. Internal to
// pkg/signal; only the files that run Beast include it.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <string>
#include <utility>

namespace vorna::signal::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// One stream type for both "ws" and "wss", so the WebSocket code exists once.
class SigStream {
 public:
  using executor_type = net::any_io_executor;
  using TlsStream = net::ssl::stream<beast::tcp_stream>;

  // Each constructor fills exactly one of plain_ and tls_, and every method takes the TLS path
  // when tls_ is set and the plain path otherwise.
  explicit SigStream(std::unique_ptr<beast::tcp_stream> plain) : plain_(std::move(plain)) {}
  explicit SigStream(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}
  SigStream(SigStream&&) = default;
  SigStream& operator=(SigStream&&) = default;

  // Beast takes the executor from the stream, and in both modes it comes from the TCP layer.
  executor_type get_executor() { return tcp().get_executor(); }
  // In TLS mode the TCP stream is the layer under the SSL stream.
  beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  TlsStream* tls() { return tls_.get(); }
  // Errors from shutdown and close are caught and dropped, so closing a socket that is already
  // closed or never connected does not throw.
  void CloseSocket() {
    error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().socket().close(ec);
  }

  // These two calls give Beast one stream interface whichever transport is in use.
  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<TlsStream> tls_;
};

// Customisation points Beast finds by argument-dependent lookup.
inline void beast_close_socket(SigStream& s) { s.CloseSocket(); }

// Beast finds this by argument-dependent lookup when a WebSocket close has to end the transport.
// The using-declaration makes Beast's own overloads visible, so the inner call resolves to the
// SSL-stream or TCP-stream version rather than to this one.
template <class Handler>
void async_teardown(beast::role_type role, SigStream& s, Handler&& handler) {
  using boost::beast::async_teardown;
  if (s.tls() != nullptr) {
    async_teardown(role, *s.tls(), std::forward<Handler>(handler));
  } else {
    async_teardown(role, s.tcp(), std::forward<Handler>(handler));
  }
}

// The blocking counterpart of async_teardown, with the same dispatch.
inline void teardown(beast::role_type role, SigStream& s, error_code& ec) {
  using boost::beast::teardown;
  if (s.tls() != nullptr) {
    teardown(role, *s.tls(), ec);
  } else {
    teardown(role, s.tcp(), ec);
  }
}

using WS = websocket::stream<SigStream>;

inline std::string ErrText(const error_code& ec) {
  // A Beast timeout is reported with this fixed text instead of the library message; every other
  // error keeps its own message.
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

}  // namespace vorna::signal::detail
