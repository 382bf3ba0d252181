// The lab TCP relay on loopback, spoken to by hand-built frames over plain TCP and TLS, so that
// these tests do not lean on the relay client.
#include "testbed/derp/derp_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorna::testbed {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kClientInfo = 1, kServerInfo = 2, kSendPacket = 4, kRecvPacket = 5;
constexpr size_t kMaxDatagram = 65536 - 32;

std::string KeyOf(char c) { return std::string(32, c); }

void PutFrame(Bytes& out, uint8_t type, const std::string& key, const Bytes& body) {
  const uint32_t n = static_cast<uint32_t>(key.size() + body.size());
  out.push_back(type);
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), body.begin(), body.end());
}

// Datagram i: its index in the first four bytes, then bytes that depend on i and the offset, so a
// frame cut, merged or reordered shows.
Bytes Datagram(uint32_t i, size_t n) {
  Bytes d(n);
  for (size_t k = 0; k < n; ++k) {
    d[k] = k < 4 ? static_cast<uint8_t>(i >> (8 * k)) : static_cast<uint8_t>(i * 31 + k);
  }
  return d;
}

size_t SizeOf(uint32_t i) {
  if (i % 997 == 5) return kMaxDatagram;
  if (i % 101 == 7) return 4;
  return 4 + (i * 37) % 1400;
}

// A relay client made by hand: plain TCP, or TLS trusting `ca_file`.
class RawClient {
 public:
  RawClient(uint16_t port, const std::string& key, const std::string& ca_file = "", int rcvbuf = 0)
      : sock_(io_) {
    sock_.open(tcp::v4());
    if (rcvbuf > 0) sock_.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    if (!ca_file.empty()) {
      ctx_.emplace(asio::ssl::context::tls_client);
      ctx_->load_verify_file(ca_file);
      ctx_->set_verify_mode(asio::ssl::verify_peer);
      tls_.emplace(sock_, *ctx_);
      tls_->handshake(asio::ssl::stream_base::client);
    }
    Bytes hello;
    PutFrame(hello, kClientInfo, key, {});
    Write(hello);
  }

  void Write(const Bytes& b) { Write(b.data(), b.size()); }
  void Write(const uint8_t* p, size_t n) {
    if (tls_) {
      asio::write(*tls_, asio::buffer(p, n));
    } else {
      asio::write(sock_, asio::buffer(p, n));
    }
  }

  // The next frame (type, payload).
  std::pair<uint8_t, Bytes> Read() {
    uint8_t h[5];
    ReadExact(h, 5);
    const uint32_t n =
        (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
    Bytes payload(n);
    ReadExact(payload.data(), n);
    return {h[0], std::move(payload)};
  }

 private:
  void ReadExact(uint8_t* p, size_t n) {
    if (tls_) {
      asio::read(*tls_, asio::buffer(p, n));
    } else {
      asio::read(sock_, asio::buffer(p, n));
    }
  }

  asio::io_context io_;
  tcp::socket sock_;
  std::optional<asio::ssl::context> ctx_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
};

// A self-signed certificate for 127.0.0.1 in a scratch directory, made with the openssl tool.
class TLSFiles {
 public:
  TLSFiles() {
    char tmpl[] = "/tmp/labderp-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~TLSFiles() {
    if (!dir.empty()) (void)std::system(("rm -rf " + dir).c_str());
  }
  std::string cert() const { return dir + "/cert.pem"; }
  std::string key() const { return dir + "/key.pem"; }
  std::string dir;
  bool ok = false;
};

size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

// Expects datagrams first ... first+count-1 from `from` at `c`, in order and whole.
void ExpectDatagrams(RawClient& c, const std::string& from, uint32_t first, uint32_t count) {
  for (uint32_t i = first; i < first + count; ++i) {
    auto [type, payload] = c.Read();
    ASSERT_EQ(type, kRecvPacket) << "frame " << i;
    ASSERT_EQ(payload.size(), 32 + SizeOf(i)) << "frame " << i;
    ASSERT_EQ(std::string(payload.begin(), payload.begin() + 32), from) << "frame " << i;
    ASSERT_TRUE(std::equal(payload.begin() + 32, payload.end(), Datagram(i, SizeOf(i)).begin()))
        << "frame " << i;
  }
}

std::unique_ptr<DerpServer> StartRelay(const TLSFiles* tls = nullptr) {
  DerpServerOptions o;
  if (tls != nullptr) {
    o.tls_listen = "127.0.0.1:0";
    o.tls_cert_file = tls->cert();
    o.tls_key_file = tls->key();
  }
  auto s = DerpServer::Start(o);
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// A busy pair of members leaves the relay's record bounded: the first datagram of a stream is
// noted, the rest only counted.
TEST(LabDerpServer, RecordStaysBoundedUnderLoad) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  RawClient a(relay->port(), KeyOf('A')), b(relay->port(), KeyOf('B'));
  EXPECT_EQ(a.Read().first, kServerInfo);
  EXPECT_EQ(b.Read().first, kServerInfo);
  ASSERT_TRUE(relay->WaitForLine("client key=" + KeyOf('B'), 5s));

  constexpr uint32_t kCount = 10000;
  for (uint32_t start = 0; start < kCount; start += 500) {
    Bytes burst;
    for (uint32_t i = start; i < start + 500; ++i) {
      PutFrame(burst, kSendPacket, KeyOf('B'), Datagram(i, SizeOf(i)));
    }
    a.Write(burst);
    ExpectDatagrams(b, KeyOf('A'), start, 500);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const auto lines = relay->Received();
  EXPECT_TRUE(relay->WaitForLine(
      "forward from=" + KeyOf('A') + " to=" + KeyOf('B') + " bytes=" + std::to_string(SizeOf(0)),
      1s));
  EXPECT_LE(CountPrefix(lines, "forward "), 50u) << "one line per datagram";
  EXPECT_LE(lines.size(), 100u);
  const auto st = relay->Stats();
  EXPECT_EQ(st.forwarded, kCount);
  EXPECT_EQ(st.dropped, 0u);
}

// Thousands of frames in one stream, cut into pieces that split frames anywhere, reach a receiver
// that reads slowly: whole, in order, and several to a write, over plain TCP and TLS.
TEST(LabDerpServer, BatchedFramesArriveWhole) {
  TLSFiles tls;
  ASSERT_TRUE(tls.ok) << "openssl could not make a certificate";
  auto relay = StartRelay(&tls);
  ASSERT_TRUE(relay);
  for (bool over_tls : {false, true}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    const uint16_t port = over_tls ? relay->tls_port() : relay->port();
    const std::string ca = over_tls ? tls.cert() : "";
    const std::string from = KeyOf(over_tls ? 'C' : 'A'), to = KeyOf(over_tls ? 'D' : 'B');
    RawClient a(port, from, ca), b(port, to, ca, /*rcvbuf=*/4096);
    EXPECT_EQ(a.Read().first, kServerInfo);
    EXPECT_EQ(b.Read().first, kServerInfo);
    ASSERT_TRUE(relay->WaitForLine("client key=" + to, 5s));
    const auto before = relay->Stats();

    constexpr uint32_t kCount = 3000;
    Bytes all;
    for (uint32_t i = 0; i < kCount; ++i) {
      PutFrame(all, kSendPacket, to, Datagram(i, SizeOf(i)));
    }
    const size_t pieces[] = {1, 3, 4093, 65536, 250000, 2};
    for (size_t at = 0, k = 0; at < all.size(); ++k) {
      const size_t n = std::min(all.size() - at, pieces[k % std::size(pieces)]);
      a.Write(all.data() + at, n);
      at += n;
    }
    ExpectDatagrams(b, from, 0, kCount);
    if (HasFatalFailure()) return;

    const auto after = relay->Stats();
    EXPECT_EQ(after.forwarded - before.forwarded, kCount);
    EXPECT_EQ(after.dropped, before.dropped);
    const uint64_t frames = after.frames_written - before.frames_written;
    const uint64_t writes = after.writes - before.writes;
    EXPECT_GE(frames, kCount);
    EXPECT_LT(writes * 2, frames) << "frames queued for a slow reader go out together";
  }
}

// A stall holds back frames the relay has already read; they follow once it ends.
TEST(LabDerpServer, StallHoldsBufferedFrames) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  RawClient a(relay->port(), KeyOf('A')), b(relay->port(), KeyOf('B'));
  EXPECT_EQ(a.Read().first, kServerInfo);
  EXPECT_EQ(b.Read().first, kServerInfo);
  ASSERT_TRUE(relay->WaitForLine("client key=" + KeyOf('B'), 5s));
  ASSERT_TRUE(relay->Stall(KeyOf('A'), true).has_value());
  Bytes burst;
  for (uint32_t i = 0; i < 10; ++i)
    PutFrame(burst, kSendPacket, KeyOf('B'), Datagram(i, SizeOf(i)));
  a.Write(burst);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay->Stats().forwarded, 0u);
  ASSERT_TRUE(relay->Stall(KeyOf('A'), false).has_value());
  ExpectDatagrams(b, KeyOf('A'), 0, 10);
}

}  // namespace
}  // namespace vorna::testbed
