/*
 * Exercises ApplyFreeWithClient against two servers. The lab control server issues real tokens and
 * logs what it received; CannedServer answers one request with a fixed status and body and keeps
 * the raw request. The lab tests check a successful round trip and that a blank serial sends
 * nothing. The canned tests pin down the exact request bytes, each failure message and the
 * transport-error prefix.
 */
#include "pkg/official/official_free.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/httpclient/one_shot_server.h"
#include "pkg/official/official.h"
#include "testbed/control/control_server.h"

namespace vorna::official {
namespace {

using namespace std::chrono_literals;

// Canned replies the lab server never gives (code 200 without token, broken envelopes).
struct CannedServer : httpclient::OneShotServer {
  CannedServer(int status, std::string body) : OneShotServer(JSONReply(status, body)) {}
};

class ApplyFreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testbed::ControlServer::Start({.control_listen = ""});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server_ = std::move(*s);
  }
  // Keeps only request and free-application log lines, so other server activity does not disturb
  // the comparisons.
  std::vector<std::string> HTTPLines() const {
    std::vector<std::string> out;
    for (const auto& l : server_->Received()) {
      if (l.starts_with("http ") || l.starts_with("apply_free ")) out.push_back(l);
    }
    return out;
  }
  std::unique_ptr<testbed::ControlServer> server_;
  httpclient::Client client_{10s};
};

TEST_F(ApplyFreeTest, LabServerHandsOutAUsableToken) {
  // The padded serial and doubled trailing slash check that both are trimmed. The log shows the
  // serial as sent and only the token's last six characters.
  auto tok = ApplyFreeWithClient(&client_, server_->BaseURL() + "//", "  LX-SN-1 \n", "linux");
  ASSERT_TRUE(tok.has_value()) << tok.error().text();
  EXPECT_TRUE(TokenReady(*tok));
  EXPECT_EQ(server_->IssuedTokens(), std::vector<std::string>{*tok});
  EXPECT_EQ(HTTPLines(), (std::vector<std::string>{
                             "http POST /api/v1/space/apply_free",
                             "apply_free sn=LX-SN-1 token=..." + tok->substr(tok->size() - 6)}));
  // Without a client of the caller's, a 20-second one is made.
  auto again = ApplyFreeWithClient(nullptr, server_->BaseURL(), "LX-SN-2", kNodeTypeLinux);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // A second serial gets a different token.
  EXPECT_NE(*again, *tok);
}

TEST_F(ApplyFreeTest, MissingSerialFailsBeforeAnyRequest) {
  for (const char* sn : {"", "  \t"}) {
    auto r = ApplyFreeWithClient(&client_, server_->BaseURL(), sn, "linux");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "缺少设备编码，无法申请免费空间");
  }
  // Neither blank serial reached the server.
  EXPECT_TRUE(HTTPLines().empty());
}

TEST(ApplyFreeCannedTest, RequestShape) {
  CannedServer srv(200, R"({"code":400,"message":"x"})");
  (void)ApplyFreeWithClient(nullptr, srv.URL(), "SN9", "linux");
  std::string req = srv.request();
  EXPECT_TRUE(req.starts_with("POST /api/v1/space/apply_free HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("Authorization"), std::string::npos) << req;
  // The body is compact JSON with node_type first, placed right after the blank line that ends the
  // headers.
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"node_type\":\"linux\",\"sn\":\"SN9\"}")) << req;
}

TEST(ApplyFreeCannedTest, RepliesThatFail) {
  const std::string good = std::string(NetworkTokenPrefix()) + "0123456789abcdef";
  struct {
    int status;
    std::string body, want;
  } cases[] = {
      {200, R"({"code":200,"message":"  名额已用完 ","data":{"token":""}})", "名额已用完"},
      {200, R"({"code":200,"message":"bad","data":{"token":"nope-not-a-token"}})", "bad"},
      {200, R"({"code":200,"data":{}})", "申请失败 HTTP 200"},
      {403, R"({"code":403,"message":"  ","data":{"token":")" + good + R"("}})",
       "申请失败 HTTP 403"},
      {200, R"({"code":500,"message":"服务繁忙","data":{"token":")" + good + R"("}})", "服务繁忙"},
      {200, "", "申请响应无效 HTTP 200"},
      {502, "<html>bad gateway</html>", "申请响应无效 HTTP 502"},
      {200, R"({"code":"200","data":{"token":")" + good + R"("}})", "申请响应无效 HTTP 200"},
      {200, R"([1,2])", "申请响应无效 HTTP 200"},
  };
  // A broken or non-object body, or a code sent as text, is an invalid reply reported with the
  // HTTP status. A decodable reply with a bad code or unusable token shows its trimmed message, or
  // the status when the message is blank, even when the token is good, as with code 500.
  for (const auto& c : cases) {
    CannedServer srv(c.status, c.body);
    auto r = ApplyFreeWithClient(nullptr, srv.URL(), "SN", "linux");
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().text(), c.want) << c.body;
  }
  // Extra fields in data are ignored; only the token is read.
  CannedServer ok(200, R"({"code":200,"message":"ok","data":{"token":")" + good +
                           R"(","name":"n","max_bandwidth_mbps":10}})");
  auto r = ApplyFreeWithClient(nullptr, ok.URL(), "SN", "linux");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, good);
}

TEST(ApplyFreeCannedTest, TransportFailure) {
  std::string url;
  {
    // The inner call uses the server's one reply. Once the block ends the server is gone, so the
    // next call to the same URL fails in transport.
    CannedServer gone(200, "{}");
    url = gone.URL();
    (void)ApplyFreeWithClient(nullptr, url, "SN", "linux");
  }
  auto r = ApplyFreeWithClient(nullptr, url, "SN", "linux");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("申请失败: ")) << r.error().text();
  // The prefix must be followed by the transport error's own text.
  EXPECT_GT(r.error().text().size(), std::string("申请失败: ").size());
}

}  // namespace
}  // namespace vorna::official
