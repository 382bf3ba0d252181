// The byte stream under the lab server's HTTP and WebSocket code: plain TCP or TLS over TCP, with
// a silence switch. A silent stream swallows every write (reporting it as done), which is the
// only way to keep Beast from answering pings with pongs while the connection stays open.
//
// Used only on the server's io thread.
#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <utility>

namespace vorna::testbed {

namespace net = boost::asio;
namespace beast = boost::beast;

class LabStream {
 public:
  using executor_type = net::any_io_executor;
  using TlsStream = net::ssl::stream<beast::tcp_stream>;

  explicit LabStream(net::ip::tcp::socket s)
      : plain_(std::make_unique<beast::tcp_stream>(std::move(s))) {}
  LabStream(net::ip::tcp::socket s, net::ssl::context& ctx)
      : tls_(std::make_unique<TlsStream>(beast::tcp_stream(std::move(s)), ctx)) {}
  LabStream(LabStream&&) = default;
  LabStream& operator=(LabStream&&) = default;

  executor_type get_executor() { return tcp().get_executor(); }
  beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  TlsStream* tls() { return tls_.get(); }
  void set_silent(bool silent) { silent_ = silent; }
  bool silent() const { return silent_; }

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
    if (silent_) {
      size_t n = net::buffer_size(buffers);
      net::post(get_executor(),
                beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}, n));
      return;
    }
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<TlsStream> tls_;
  bool silent_ = false;
};

// Customisation points Beast finds by argument-dependent lookup.
inline void beast_close_socket(LabStream& s) {
  beast::error_code ec;
  s.tcp().socket().close(ec);
}

template <class Handler>
void async_teardown(beast::role_type role, LabStream& s, Handler&& handler) {
  using boost::beast::async_teardown;
  if (s.tls() != nullptr) {
    async_teardown(role, *s.tls(), std::forward<Handler>(handler));
  } else {
    async_teardown(role, s.tcp(), std::forward<Handler>(handler));
  }
}

inline void teardown(beast::role_type role, LabStream& s, beast::error_code& ec) {
  using boost::beast::teardown;
  if (s.tls() != nullptr) {
    teardown(role, *s.tls(), ec);
  } else {
    teardown(role, s.tcp(), ec);
  }
}

}  // namespace vorna::testbed
