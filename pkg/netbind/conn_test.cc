#include "pkg/netbind/conn.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

namespace vorna::netbind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A host whose route answers name the loopback address as the source, so dials stay on lo.
Host LoopHost(FakeExecRunner& exec) {
  // Every command starting with "ip route get" gets this answer, whatever its target; tests then
  // check CallLines to see which targets were looked up.
  exec.On({"ip", "route", "get"},
          ExecResult{.exit_code = 0, .output = "local 127.0.0.1 dev lo src 127.0.0.1"});
  // An empty interface list leaves the route answer as the only place a source can come from.
  return Host{.exec = &exec, .interfaces = [] { return std::vector<net::Interface>{}; }};
}

// A TCP listener on 127.0.0.1 whose accepted connections are handed to `serve` on a thread.
class Server {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back; the
  // listen backlog only matters for connections that are never accepted.
  explicit Server(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof sin;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    // Only one connection is ever accepted and served; the descriptor is closed once serve
    // returns.
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        serve_(c);
        ::close(c);
      }
    });
  }
  // shutdown comes before join so that an accept still waiting for a client is woken and the
  // thread can end.
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    // join also waits for serve_, so each serve function must return once its peer closes.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Echoes until the peer closes or an error occurs; MSG_NOSIGNAL turns a send to a closed peer into
// an error rather than SIGPIPE.
void Echo(int fd) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  }
}

// One Read of at most 64 bytes; the tests only send short strings over loopback and expect the
// echo in a single read. A failed read records a test failure and returns "".
std::string ReadSome(Conn& c) {
  uint8_t buf[64];
  auto n = c.Read(buf);
  EXPECT_TRUE(n) << n.error().text();
  return n ? std::string(buf, buf + *n) : "";
}

// A view over the string's own bytes with no copy, so the string must outlive the span; literals
// do.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DialDERP, PlainTCPIsTunedAndHonoursDeadlinesAndClose) {
  Server srv(Echo);
  FakeExecRunner exec;
  auto c = dialDERP(fmt::format("127.0.0.1:{}", srv.port()), false, LoopHost(exec));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE((*c)->IsTLS());
  EXPECT_EQ((*c)->LocalAddr().ip.String(), "127.0.0.1");
  // Exactly one route lookup, for the relay's IP, is how the dial finds its underlay source.
  EXPECT_THAT(exec.CallLines(), ::testing::ElementsAre("ip route get 127.0.0.1"));

  const int fd = tcpConnOf(**c);
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  EXPECT_EQ(v, 1);
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len);
  // len still holds sizeof v from the TCP_NODELAY query, so it can be reused here.
  EXPECT_GE(v, derpTCPBuf);  // the kernel doubles what it was given

  ASSERT_TRUE((*c)->Write(Bytes("ping")));
  EXPECT_EQ(ReadSome(**c), "ping");

  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  uint8_t buf[8];
  auto t = (*c)->Read(buf);
  ASSERT_FALSE(t);
  EXPECT_TRUE(net::IsTimeout(t.error()));
  (*c)->SetReadDeadline(std::nullopt);

  std::optional<Result<size_t>> blocked;
  std::thread reader([&] { blocked = (*c)->Read(buf); });
  // The pause lets the reader block before Close. If Close came first, Read would fail with the
  // same closed-connection error, so the check holds either way.
  std::this_thread::sleep_for(50ms);
  (*c)->Close();
  reader.join();
  ASSERT_TRUE(blocked && !*blocked);
  EXPECT_EQ(blocked->error().text(), "use of closed network connection");
  EXPECT_FALSE((*c)->Write(Bytes("x")));
  // After Close the descriptor is gone, so tcpConnOf reports -1.
  EXPECT_EQ(tcpConnOf(**c), -1);
}

TEST(DialDERP, AddressErrors) {
  FakeExecRunner exec;
  const Host host = LoopHost(exec);
  struct Case {
    const char* addr;
    const char* want_prefix;
  };
  for (const Case& c : {
           // Each error names its stage (address parsing, then name resolution) ahead of the
           // cause; the IPv6 literal is refused because the relay dial is IPv4 only.
           Case{"relay.example", "derp dial addr: address relay.example: missing port in address"},
           Case{"[::1]:443", "derp resolve ::1: not IPv4"},
       }) {
    auto r = dialDERP(c.addr, false, host);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_THAT(r.error().text(), StartsWith(c.want_prefix));
  }
  // A closed port: the connection is refused right away.
  int port = 0;
  {
    // The destructor closes the listener, so the port is closed by the time of the dial, as long
    // as nothing else binds it meanwhile.
    Server gone([](int) {});
    port = gone.port();
  }
  auto refused = dialDERP(fmt::format("127.0.0.1:{}", port), false, host);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("connect: Connection refused"));
}

// A self-signed certificate for `name`, written as PEM to `cert_path`; returns key and cert.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Version 2 is X.509 v3, since the field counts from zero. The certificate is valid from one hour
// before now to one hour after. CA:TRUE together with a matching subject and issuer lets this one
// file act as a trust anchor when SSL_CERT_FILE points at it.
std::unique_ptr<TestCert> MakeCert(const std::string& name, const std::string& cert_path) {
  auto tc = std::make_unique<TestCert>();
  tc->key = EVP_EC_gen("P-256");
  tc->cert = X509_new();
  X509_set_version(tc->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(tc->cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(tc->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(tc->cert), 3600);
  X509_set_pubkey(tc->cert, tc->key);
  X509_NAME* subj = X509_get_subject_name(tc->cert);
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(tc->cert, subj);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, so extensions that refer to the issuer resolve to
  // the certificate itself.
  X509V3_set_ctx(&ctx, tc->cert, tc->cert, nullptr, nullptr, 0);
  const std::string san = "DNS:" + name;
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(tc->cert, ext, -1);
    // X509_add_ext stores its own copy, so the local extension is freed after each pass.
    X509_EXTENSION_free(ext);
  }
  X509_sign(tc->cert, tc->key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, tc->cert);
  std::fclose(f);
  return tc;
}

// Serves TLS with `tc` and echoes once; handshake failures just end the connection.
std::function<void(int)> TLSEcho(TestCert* tc) {
  // Captures a raw pointer, so the TestCert must outlive every Server using it; a new SSL context
  // is built for each connection.
  return [tc](int fd) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, tc->cert);
    SSL_CTX_use_PrivateKey(ctx, tc->key);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[256];
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        SSL_write(ssl, buf, n);
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  };
}

class DialDERPTLS : public ::testing::Test {
 protected:
  // The pid and the random seed in the directory name keep concurrent runs apart. SSL_CERT_FILE is
  // saved because setenv changes it for the whole process and TearDown has to put it back.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("netbind-tls-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::create_directories(dir_);
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(DialDERPTLS, VerifiesChainAndHostName) {
  const std::string pem = (dir_ / "lab-ca.pem").string();
  auto tc = MakeCert("localhost", pem);
  FakeExecRunner exec;
  const Host host = LoopHost(exec);

  // Trusted through SSL_CERT_FILE (how a lab points the system roots at its own CA).
  setenv("SSL_CERT_FILE", pem.c_str(), 1);
  {
    // SSL_CERT_FILE now names the lab certificate, so the system roots the dial verifies against
    // contain it.
    Server srv(TLSEcho(tc.get()));
    auto c = dialDERP(fmt::format("localhost:{}", srv.port()), true, host);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE((*c)->IsTLS());
    // TLS connections refuse the handover, which leaves the Conn open for the echo below.
    EXPECT_EQ((*c)->ReleaseFd(), -1);
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(tcpConnOf(**c), IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);
    ASSERT_TRUE((*c)->Write(Bytes("hello over tls")));
    EXPECT_EQ(ReadSome(**c), "hello over tls");
    (*c)->Close();
  }
  // The same certificate for another name.
  {
    Server srv(TLSEcho(tc.get()));
    auto c = dialDERP(fmt::format("127.0.0.1:{}", srv.port()), true, host);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().text(), StartsWith("tls: failed to verify certificate"));
  }
  // Not trusted: the system roots do not know the lab certificate.
  const std::string other = (dir_ / "other.pem").string();
  // The roots now hold only the "elsewhere" certificate, while the server still presents the
  // localhost one, so the chain cannot be built.
  auto unrelated = MakeCert("elsewhere", other);
  setenv("SSL_CERT_FILE", other.c_str(), 1);
  {
    Server srv(TLSEcho(tc.get()));
    auto c = dialDERP(fmt::format("localhost:{}", srv.port()), true, host);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().text(), StartsWith("tls: failed to verify certificate"));
  }
}

TEST(DialTCP4Underlay, DialsFromTheUnderlaySourceAndHandsOverTheFd) {
  Server srv(Echo);
  FakeExecRunner exec;
  auto c = DialTCP4Underlay({}, "tcp", fmt::format("127.0.0.1:{}", srv.port()), LoopHost(exec));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_THAT(exec.CallLines(), ::testing::ElementsAre("ip route get 127.0.0.1"));
  const int fd = (*c)->ReleaseFd();
  ASSERT_GE(fd, 0);
  // ReleaseFd closed the Conn, so its Write fails, yet the raw descriptor is still connected and a
  // plain send goes through.
  EXPECT_FALSE((*c)->Write(Bytes("x")));  // the Conn no longer owns it
  ASSERT_EQ(::send(fd, "abc", 3, MSG_NOSIGNAL), 3);
  ::close(fd);

  FakeExecRunner none;
  // A non-"tcp*" network and an address without a port are both refused before any route lookup,
  // which the empty Calls list confirms.
  auto bad = DialTCP4Underlay({}, "udp", "127.0.0.1:1", LoopHost(none));
  ASSERT_FALSE(bad);
  auto noport = DialTCP4Underlay({}, "tcp", "127.0.0.1", LoopHost(none));
  ASSERT_FALSE(noport);
  EXPECT_EQ(noport.error().text(), "address 127.0.0.1: missing port in address");
  EXPECT_TRUE(none.Calls().empty());
}

// A stop request ends a dial that would otherwise wait for its whole time-out: a connect whose
// SYN is never answered (a listener with a full queue) and a TLS handshake with a server that
// accepted and then stays silent.
TEST(DialStop, StopEndsAHangingConnectAndAHangingHandshake) {
  // A listener with backlog 0 whose queue is filled by three non-blocking connects. The 100 ms
  // pause lets those handshakes settle, so a later SYN is expected to get no answer and connect
  // hangs.
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t len = sizeof sin;
  getsockname(full, reinterpret_cast<sockaddr*>(&sin), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(100ms);
  const std::string black_hole = fmt::format("127.0.0.1:{}", ntohs(sin.sin_port));
  // Accepts and reads but never writes, so a TLS client waits forever for the server's reply to
  // its hello.
  Server silent([](int fd) {
    char b[256];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
  });
  const std::string mute = fmt::format("127.0.0.1:{}", silent.port());

  FakeExecRunner exec;
  const Host host = LoopHost(exec);
  struct Case {
    const char* name;
    std::function<Status(std::stop_token)> dial;
  };
  const Case cases[] = {
      {"signalling connect",
       [&](std::stop_token st) -> Status {
         auto c = DialTCP4Underlay(st, "tcp", black_hole, host);
         if (!c) return Fail(c.error());
         return Ok();
       }},
      {"relay connect",
       [&](std::stop_token st) -> Status {
         auto c = dialDERP(black_hole, false, host, st);
         if (!c) return Fail(c.error());
         return Ok();
       }},
      {"relay TLS handshake",
       [&](std::stop_token st) -> Status {
         auto c = dialDERP(mute, true, host, st);
         if (!c) return Fail(c.error());
         return Ok();
       }},
  };
  // Each case gets a fresh stop source that fires after 100 ms. The error must report
  // cancellation, not a time-out, and the 8 s and 20 s dial time-outs are never reached. The
  // jthread joins at the end of each pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    Status st = c.dial(stop.get_token());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), HasSubstr("operation was canceled"));
  }
  // The fillers stay open through every case so the queue stays full.
  for (int f : fillers) ::close(f);
  ::close(full);
}

TEST(DialTCP4Underlay, IPv6LiteralDialsWithoutSource) {
  const int l = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sin{};
  sin.sin6_family = AF_INET6;
  sin.sin6_addr = in6addr_loopback;
  // The test is skipped where there is no IPv6 loopback to bind.
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    if (l >= 0) ::close(l);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ::listen(l, 1);
  socklen_t len = sizeof sin;
  getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len);
  FakeExecRunner exec;
  auto c = DialTCP4Underlay({}, "tcp", fmt::format("[::1]:{}", ntohs(sin.sin6_port)), LoopHost(exec));
  ASSERT_TRUE(c) << c.error().text();
  // An IPv6 literal is dialed with no underlay source, so no route lookup runs.
  EXPECT_TRUE(exec.Calls().empty());
  EXPECT_EQ((*c)->RemoteAddr().ip.String(), "::1");
  ::close(l);
}

TEST(UDPSockets, ProxyAndUplink) {
  auto p = listenDERPUDP();
  ASSERT_TRUE(p) << p.error().text();
  // The proxy socket listens on the wildcard address on a port chosen by the kernel.
  EXPECT_EQ(p->LocalAddr().ip.String(), "0.0.0.0");
  EXPECT_GT(p->LocalAddr().port, 0);

  FakeExecRunner exec;
  std::vector<std::string> hook_calls;
  // Records the network and local address the uplink is created with; returning Ok lets creation
  // go ahead.
  net::SocketControl hook = [&](std::string_view n, std::string_view a, int) -> Status {
    hook_calls.push_back(fmt::format("{} {}", n, a));
    return Ok();
  };
  // UDP needs no listener at the relay address, so the uplink can be set up without one.
  auto up = dialUplink({*net::ParseIP("127.0.0.1"), 34780}, hook, LoopHost(exec));
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->LocalAddr().ip.String(), "127.0.0.1");
  // The hook sees the underlay source with port 0, which leaves the port choice to the kernel.
  EXPECT_THAT(hook_calls, ::testing::ElementsAre("udp4 127.0.0.1:0"));
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(up->fd(), SOL_SOCKET, SO_RCVBUF, &v, &len);
  // The kernel caps the request at rmem_max and reports twice what it granted.
  int rmem_max = udpSockBuf;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%d", &rmem_max) != 1) rmem_max = udpSockBuf;
    std::fclose(f);
  }
  EXPECT_EQ(v, 2 * std::min(rmem_max, udpSockBuf));

  // Without any usable source the uplink listens on the wildcard address.
  FakeExecRunner empty;
  // Every ip command fails with no output, and there are no interfaces, so no source address can
  // be found.
  empty.On({"ip"}, ExecResult{.exit_code = 1, .output = ""});
  Host bare{.exec = &empty, .interfaces = [] { return std::vector<net::Interface>{}; }};
  auto wild = dialUplink({*net::ParseIP("127.0.0.1"), 34780}, {}, bare);
  ASSERT_TRUE(wild);
  EXPECT_EQ(wild->LocalAddr().ip.String(), "0.0.0.0");
}

}  // namespace
}  // namespace vorna::netbind
