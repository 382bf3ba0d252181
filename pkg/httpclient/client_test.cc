/*
 * Exercises the HTTP client against a local testbed control server, over plain HTTP and over TLS,
 * and against one-shot raw servers whose canned replies the control server never sends. The tests
 * cover status and body, POST, the order of stream callbacks, aborts, empty and unknown-length
 * bodies, redirects, transport errors, SSL_CERT_FILE, lazy loading of libcurl and unusable
 * libraries. Each ClientTest starts a fresh control server in SetUp. The load test runs in a
 * separate process because the other tests in this binary load libcurl.
 */
#include "pkg/httpclient/client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "pkg/httpclient/one_shot_server.h"
#include "testbed/control/control_server.h"
#include "testbed/control/test_cert.h"

namespace vorna::httpclient {
namespace {

using namespace std::chrono_literals;
using testbed::WriteTestCert;

// Replies the lab server never sends: close-delimited bodies, silence.
struct RawServer : OneShotServer {
  // With an empty reply and `silent` set, the server leaves a request unanswered, which the
  // time-out test relies on.
  explicit RawServer(std::string reply, bool silent = false)
      : OneShotServer(std::move(reply), {.silent = silent}) {}
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testbed::ControlServer::Start({.control_listen = ""});
    // Stops the test with the server's own error text when it cannot start.
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server_ = std::move(*s);
  }
  void WriteUpdateFile(const std::string& name, const std::string& data) {
    // Files written here are what the update check and download endpoints serve in these tests.
    std::ofstream(std::filesystem::path(server_->update_dir()) / name, std::ios::binary) << data;
  }
  std::unique_ptr<testbed::ControlServer> server_;
  // One ten-second client is shared by every request in a fixture test.
  Client client_{10s};
};

TEST_F(ClientTest, GetAnswersStatusAndBody) {
  // The server replaces ${BASE} with its own base URL, so "${BASE}/x" comes back as BaseURL() +
  // "/x".
  WriteUpdateFile("catalog.json", R"({"latest_version":"9.9.9","download_url":"${BASE}/x"})");
  auto r = client_.Do({.url = server_->BaseURL() + "/api/v1/update/check?platform=linux-amd64"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["data"]["download_url"], server_->BaseURL() + "/x");

  // Any HTTP status is an answer, not a failure.
  auto missing = client_.Do({.url = server_->BaseURL() + "/api/v1/update/download/nothing"});
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_EQ(missing->status, 404);
}

TEST_F(ClientTest, PostSendsBodyAndHeaders) {
  // Larger than curl's threshold for "Expect: 100-continue".
  std::string big(200 * 1024, 'x');
  nlohmann::json body = {{"content", "hello"}, {"sn", "SN-1"}, {"pad", big}};
  auto r = client_.Do({.method = "POST",
                       .url = server_->BaseURL() + "/api/v1/feedback",
                       .headers = {{"Content-Type", "application/json"}},
                       .body = body.dump()});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->status, 200) << r->body;
  // The public id from the reply is used to read the stored feedback back.
  std::string pid = nlohmann::json::parse(r->body)["data"]["public_id"];
  auto back = client_.Do({.url = server_->BaseURL() + "/api/v1/feedback/" + pid});
  ASSERT_TRUE(back.has_value());
  EXPECT_NE(back->body.find("hello"), std::string::npos);
}

TEST_F(ClientTest, StreamDeliversHeadThenWholeBody) {
  std::string payload;
  // 300000 bytes of a repeating alphabet, so a dropped or reordered chunk changes the content.
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>('a' + i % 26);
  WriteUpdateFile("blob", payload);
  std::vector<std::string> events;
  std::string got;
  int64_t announced = 0;
  auto st = client_.Stream({.url = server_->BaseURL() + "/api/v1/update/download/blob"},
                           {.on_head =
                                [&](long status, int64_t len) {
                                  events.push_back("head " + std::to_string(status));
                                  announced = len;
                                },
                            .on_chunk =
                                [&](std::string_view c) {
                                  // "chunk" is recorded only once, so the event list shows that
                                  // the head came before the first chunk however many chunks
                                  // arrive.
                                  if (got.empty()) events.push_back("chunk");
                                  got.append(c);
                                  return true;
                                }});
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "chunk"}));
  EXPECT_EQ(announced, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(got, payload);
}

TEST_F(ClientTest, StreamAbortAndEmptyBody) {
  WriteUpdateFile("blob", std::string(100000, 'z'));
  auto st =
      client_.Stream({.url = server_->BaseURL() + "/api/v1/update/download/blob"},
                     {.on_head = nullptr, .on_chunk = [](std::string_view) { return false; }});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "aborted");

  // An empty body still announces its head.
  WriteUpdateFile("empty", "");
  int heads = 0;
  // Starts at -2 so that "never called" is distinguishable from both 0 and -1.
  int64_t len = -2;
  auto e = client_.Stream({.url = server_->BaseURL() + "/api/v1/update/download/empty"},
                          {.on_head =
                               [&](long, int64_t l) {
                                 ++heads;
                                 len = l;
                               },
                           .on_chunk = [](std::string_view) { return true; }});
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(heads, 1);
  // The write callback never runs for an empty body, so this head comes from Perform's final
  // SendHead with the announced length 0.
  EXPECT_EQ(len, 0);
}

TEST(ClientRawTest, UnknownLengthIsMinusOne) {
  // HTTP/1.0 with no Content-Length ends the body at connection close, so curl reports no length
  // and the sink sees -1.
  RawServer srv("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nabcdef");
  int64_t len = 0;
  std::string got;
  auto st =
      Client(10s).Stream({.url = srv.URL("/f")}, {.on_head = [&](long, int64_t l) { len = l; },
                                                  .on_chunk =
                                                      [&](std::string_view c) {
                                                        got.append(c);
                                                        return true;
                                                      }});
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(len, -1);
  EXPECT_EQ(got, "abcdef");
}

TEST_F(ClientTest, RedirectsFollowedOnlyWhenAsked) {
  WriteUpdateFile("blob", "mirror copy");
  std::string target = server_->BaseURL() + "/api/v1/update/download/blob";
  // The mirror redirects to the control server; with redirects allowed, the stream reports the
  // final response, whose length is 11 ("mirror copy").
  RawServer mirror("HTTP/1.1 302 Found\r\nLocation: " + target +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::string got;
  int64_t len = 0;
  auto st = client_.Stream({.url = mirror.URL("/dl"), .max_redirects = 3},
                           {.on_head = [&](long, int64_t l) { len = l; },
                            .on_chunk =
                                [&](std::string_view c) {
                                  got.append(c);
                                  return true;
                                }});
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(got, "mirror copy");
  EXPECT_EQ(len, 11);

  RawServer to_file(
      "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
  auto r = client_.Do({.url = to_file.URL("/"), .max_redirects = 3});
  EXPECT_FALSE(r.has_value());
}

TEST(ClientRawTest, RedirectIsNotFollowed) {
  // The default max_redirects of 0 returns the 302 itself, and port 1 is never contacted.
  RawServer srv("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n");
  auto r = Client(10s).Do({.url = srv.URL("/")});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 302);
}

TEST(ClientRawTest, TransportFailuresCarryCurlText) {
  {
    RawServer silent("", /*silent=*/true);
    // A 300 ms limit against a server that stays silent yields curl's time-out text.
    auto r = Client(300ms).Do({.url = silent.URL("/")});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
  }
  // A port nobody listens on: take one from a closed listener.
  uint16_t port;
  {
    RawServer gone("HTTP/1.0 200 OK\r\n\r\n");
    port = static_cast<uint16_t>(std::stoi(gone.URL("").substr(17)));
    (void)Client(5s).Do({.url = gone.URL("/")});
  }
  auto r = Client(5s).Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r.has_value());
  // "onnect" matches both capitalisations of curl's connect errors.
  EXPECT_NE(r.error().text().find("onnect"), std::string::npos) << r.error().text();

  // ftp is outside the allowed protocols, so the request fails with a non-empty message.
  auto bad = Client(5s).Do({.url = "ftp://127.0.0.1/x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().text().empty());
}

TEST(ClientTlsTest, SslCertFileNamesTheTrustedRoots) {
  // The pid in the directory name keeps concurrent runs apart.
  std::string dir = ::testing::TempDir() + "/httpclient_tls_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  WriteTestCert(dir + "/cert.pem", dir + "/key.pem");
  auto s = testbed::ControlServer::Start(
      {.control_listen = "", .tls_cert_file = dir + "/cert.pem", .tls_key_file = dir + "/key.pem"});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  std::string url = (*s)->BaseURL() + "/api/v1/update/download/none";
  ASSERT_TRUE(url.starts_with("https://"));

  const char* before = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  unsetenv("SSL_CERT_FILE");
  // Both requests finish and the environment is restored before any assertion, so a failing ASSERT
  // cannot leave SSL_CERT_FILE changed or the directory behind.
  auto untrusted = Client(10s).Do({.url = url});
  setenv("SSL_CERT_FILE", (dir + "/cert.pem").c_str(), 1);
  auto trusted = Client(10s).Do({.url = url});
  if (saved) {
    setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos)
      << untrusted.error().text();
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text();
  // A 404 for the missing file shows that the TLS handshake succeeded.
  EXPECT_EQ(trusted->status, 404);
}

// An idle daemon never makes a request, so it must not carry libcurl and its dependency tree.
// Checked in a fresh process: the other tests of this binary load it.
TEST(ClientLoadTest, LibcurlIsLoadedByTheFirstRequestOnly) {
  // The threadsafe style re-runs the binary for this test alone, so the child starts without
  // libcurl already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // RTLD_NOLOAD only reports whether the library is already mapped; it never loads it.
  auto loaded = [] { return dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) != nullptr; };
  // Exit codes: 1 means loaded before any request, 3 means the request unexpectedly succeeded, 2
  // means still not loaded afterwards, and 0 is the expected outcome.
  EXPECT_EXIT(
      {
        Client c(2s);
        if (loaded()) _exit(1);
        // Port 1 on loopback refuses: the request fails, but only after loading libcurl.
        auto r = c.Do({.url = "http://127.0.0.1:1/"});
        _exit(r.has_value() ? 3 : loaded() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ClientLoadTest, UnusableLibraryIsAClearErrorOnEveryRequest) {
  struct Case {
    const char* library;
    const char* says;
  };
  // One library is absent, so dlopen fails; the other loads but lacks the first symbol bound.
  for (const Case& c : {Case{"libcurl-not-installed.so.4", "无法加载 libcurl-not-installed.so.4"},
                        // A real library, but not libcurl.
                        Case{"libz.so.1", "libz.so.1 不是可用的 libcurl: 缺少 curl_global_init"}}) {
    SCOPED_TRACE(c.library);
    Client client(2s, c.library);
    // Failures are not cached, so the second request retries the load and must give the same
    // error.
    for (int i = 0; i < 2; ++i) {
      auto r = client.Do({.url = "http://127.0.0.1:1/"});
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
    }
    StreamSink sink{.on_head = [](long, int64_t) {}, .on_chunk = [](std::string_view) { return true; }};
    // Stream goes through the same loader and reports the same error.
    auto s = client.Stream({.url = "http://127.0.0.1:1/"}, sink);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().text().find(c.says), std::string::npos) << s.error().text();
  }
}

}  // namespace
}  // namespace vorna::httpclient
