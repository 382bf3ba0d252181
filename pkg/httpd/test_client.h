// A blocking HTTP/1.1 client for tests of servers built on this module: one request per call on a
// fresh loopback connection, or several on one kept-alive connection. Test code only.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/httpd/http.h"

namespace vorna::httpd::testing {

struct Reply {
  int status = 0;  // 0: no reply (connection failed or closed)
  Fields headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return {};
  }
  std::vector<std::string> HeaderValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

// A connection to "host:port" (IPv4 or "[v6]:port"); every request has a 10 s deadline.
class Conn {
 public:
  explicit Conn(std::string_view address) : stream_(ioc_) {
    auto colon = address.rfind(':');
    std::string host(address.substr(0, colon));
    if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
    auto ep =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host),
                                       uint16_t(std::stoi(std::string(address.substr(colon + 1)))));
    stream_.expires_after(std::chrono::seconds(10));
    stream_.async_connect(ep, [this](boost::system::error_code ec) { ec_ = ec; });
    Run();
  }

  bool connected() const { return !ec_; }

  Reply Do(std::string_view method, std::string_view target, std::string_view body = {},
           const Fields& headers = {}) {
    namespace http = boost::beast::http;
    Reply out;
    if (ec_) return out;
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.method_string(method);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = std::string(body);
    if (!body.empty() || method == "POST") req.prepare_payload();
    stream_.expires_after(std::chrono::seconds(10));
    http::async_write(stream_, req, [this](boost::system::error_code ec, size_t) { ec_ = ec; });
    Run();
    if (ec_) return out;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(method == "HEAD");
    http::async_read(stream_, buffer_, parser,
                     [this](boost::system::error_code ec, size_t) { ec_ = ec; });
    Run();
    if (ec_) return out;
    auto& res = parser.get();
    out.status = int(res.result_int());
    for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
    out.body = std::move(res.body());
    return out;
  }

  // Raw bytes out, then everything the server sends until it closes or `wait` passes.
  std::string Raw(std::string_view bytes,
                  std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (ec_) return {};
    stream_.expires_after(wait);
    boost::asio::async_write(stream_, boost::asio::buffer(bytes),
                             [this](boost::system::error_code ec, size_t) { ec_ = ec; });
    Run();
    std::string got;
    while (!ec_) got += ReadSome();
    return got;
  }

  // Raw bytes out; the connection stays open and nothing is read.
  bool Send(std::string_view bytes) {
    if (ec_) return false;
    stream_.expires_after(std::chrono::seconds(10));
    boost::asio::async_write(stream_, boost::asio::buffer(bytes),
                             [this](boost::system::error_code ec, size_t) { ec_ = ec; });
    Run();
    return !ec_;
  }

  // Whether the server closed the connection (read sees end of stream) within `wait`.
  bool ClosedByPeer(std::chrono::milliseconds wait) {
    stream_.expires_after(wait);
    while (!ec_) ReadSome();
    return ec_ == boost::asio::error::eof || ec_ == boost::asio::error::connection_reset;
  }

 private:
  void Run() {
    ioc_.restart();
    ioc_.run();
  }

  std::string ReadSome() {
    char buf[4096];
    size_t got = 0;
    stream_.async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      ec_ = ec;
      got = n;
    });
    Run();
    return std::string(buf, got);
  }

  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  boost::system::error_code ec_;
};

inline Reply Fetch(std::string_view address, std::string_view method, std::string_view target,
                   std::string_view body = {}, const Fields& headers = {}) {
  Conn c(address);
  return c.Do(method, target, body, headers);
}

}  // namespace vorna::httpd::testing
