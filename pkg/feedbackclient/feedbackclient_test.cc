/*
 * Tests the client against two servers: the lab control server for full round trips, and a canned
 * server for envelopes the lab never sends. The canned tests also read back the raw request to
 * check the method, path, escaping, content type and that no Authorization header is sent.
 */
#include "pkg/feedbackclient/feedbackclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pkg/httpclient/one_shot_server.h"
#include "testbed/control/control_server.h"

namespace vorna::feedbackclient {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Canned replies the lab server never gives (code 200 without identifier, broken envelopes).
struct CannedServer : httpclient::OneShotServer {
  CannedServer(int status, std::string body) : OneShotServer(JSONReply(status, body)) {}
};

TEST(TokenHintTest, Cases) {
  struct {
    std::string in, want;
  } cases[] = {
      {"VORNA_NET_" + std::string(24, 'a') + "xyz123", "xyz123"},  // 40 characters
      {"  VORNA_NET_abcdef123456\n", "123456"},
      {"abcdef", "abcdef"},
      {" abc ", "abc"},
      {"", ""},
      {"   ", ""},
      {"令牌末尾六个字符", "末尾六个字符"},  // characters, not bytes
  };
  // The last case has eight three-byte characters, so counting bytes instead of characters would
  // cut one in half.
  for (const auto& c : cases) EXPECT_EQ(TokenHint(c.in), c.want) << c.in;
}

TEST(SubmitReqTest, KeysInOrderAndImagesNullWhenNone) {
  SubmitReq r{.category = "bug",
              .title = "无法连接",
              .description = "d",
              .sn = "SN1",
              .client_ver = "1.1.122",
              .token_hint = "abc123"};
  // String fields left empty still appear, and platform keeps its default of linux.
  EXPECT_EQ(EncodeSubmitReq(r),
            R"({"category":"bug","title":"无法连接","description":"d","images_b64":null,)"
            R"("include_logs":false,"logs_b64":"","sn":"SN1","platform":"linux",)"
            R"("client_ver":"1.1.122","token_hint":"abc123"})");
  r.images_b64 = {"aGk=", "eW8="};
  r.include_logs = true;
  r.logs_b64 = "UEsDBA==";
  EXPECT_NE(EncodeSubmitReq(r).find(
                R"("images_b64":["aGk=","eW8="],"include_logs":true,"logs_b64":"UEsDBA==")"),
            std::string::npos);
}

class LabFeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testbed::ControlServer::Start({.control_listen = ""});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server_ = std::move(*s);
  }
  std::unique_ptr<testbed::ControlServer> server_;
  httpclient::Client client_{10s};
};

TEST_F(LabFeedbackTest, SubmitThenReadBackAndList) {
  // A blank, "+", "&", "=", "/" and a multi-byte character would each break the query if sent
  // unescaped.
  const std::string sn = "LX 01+&=/中";  // needs query escaping
  SubmitReq r{.category = "suggestion",
              .title = "建议",
              .description = "多一点图表",
              .images_b64 = {"aGk="},
              .sn = sn,
              .client_ver = "1.1.122",
              .token_hint = "c0ffee"};
  // Padding and a trailing slash around the base must not change the URL.
  auto id = SubmitWithClient(&client_, " " + server_->BaseURL() + "/ ", r);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_FALSE(id->empty());
  r.title = "第二条";
  // A null client makes the call build its own.
  auto id2 = SubmitWithClient(nullptr, server_->BaseURL(), r);
  ASSERT_TRUE(id2.has_value()) << id2.error().text();
  EXPECT_NE(*id, *id2);

  // The identifier is trimmed before use.
  auto one = Get(server_->BaseURL(), "  " + *id + " ", &client_);
  ASSERT_TRUE(one.has_value()) << one.error().text();
  EXPECT_EQ((*one)["public_id"], *id);
  EXPECT_EQ((*one)["title"], "建议");
  EXPECT_EQ((*one)["sn"], sn);
  EXPECT_EQ((*one)["token_hint"], "c0ffee");

  auto mine = ListMineWithClient(&client_, server_->BaseURL(), sn);
  ASSERT_TRUE(mine.has_value()) << mine.error().text();
  // The lab lists both reports for this serial number in the order they were submitted.
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0]["title"], "建议");
  EXPECT_EQ((*mine)[1]["title"], "第二条");
  EXPECT_EQ((*mine)[1]["public_id"], *id2);

  auto none = ListMineWithClient(nullptr, server_->BaseURL(), "other-sn");
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST_F(LabFeedbackTest, QueryErrors) {
  // The server's message when it has one, a fixed text otherwise; nothing sent without input.
  auto missing = Get(server_->BaseURL(), "no-such-id", &client_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "反馈不存在");
  // An identifier that tries to leave its path segment stays one segment.
  auto escaped = Get(server_->BaseURL(), "../mine?sn=x", &client_);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().text(), "反馈不存在");

  // Blank identifiers, serial numbers and bases fail before any request is sent, so the server's
  // count stays the same.
  size_t before = server_->Received().size();
  for (auto [base, id] : {std::pair{server_->BaseURL(), std::string(" ")},
                          std::pair{std::string(" / "), std::string("x")}}) {
    auto r = Get(base, id, &client_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "参数不完整");
  }
  auto list = ListMineWithClient(&client_, server_->BaseURL(), "\t");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().text(), "参数不完整");
  auto submit = SubmitWithClient(&client_, "  ", SubmitReq{});
  ASSERT_FALSE(submit.has_value());
  EXPECT_EQ(submit.error().text(), "管控地址未配置");
  EXPECT_EQ(server_->Received().size(), before);
}

TEST(CannedFeedbackTest, SubmitReplies) {
  struct {
    int status;
    std::string body;
    bool ok;
    std::string want;
  } cases[] = {
      {200, R"({"code":200,"data":{"id":"fb7","public_id":" p7 "}})", true, "p7"},
      {200, R"({"code":200,"data":{"id":" fb8 ","public_id":""}})", true, "fb8"},
      {200, R"({"code":200,"message":"ok","data":{"id":"","public_id":"  "}})", false,
       "未返回反馈编号"},
      {200, R"({"code":200,"data":null})", false, "未返回反馈编号"},
      {200, R"({"code":429,"message":" 提交太频繁 "})", false, "提交太频繁"},
      {500, R"({"code":500,"message":""})", false, "HTTP 500"},
      {502, "<html></html>", false, "提交响应无效 HTTP 502"},
      {200, R"({"code":200,"data":{"id":7}})", false, "提交响应无效 HTTP 200"},
      {200, "", false, "提交响应无效 HTTP 200"},
  };
  // The rows cover: public id preferred and trimmed, id as fallback, blank ids or null data,
  // envelope error codes with and without a message, non-JSON, a numeric id and an empty body.
  for (const auto& c : cases) {
    CannedServer srv(c.status, c.body);
    auto r = SubmitWithClient(nullptr, srv.URL(), SubmitReq{.category = "bug"});
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.body;
    std::string req = srv.request();
    EXPECT_TRUE(req.starts_with("POST /api/v1/feedback HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(req.find("Authorization"), std::string::npos);
  }
}

TEST(CannedFeedbackTest, QueryReplies) {
  struct {
    std::string body, want;  // want: the error text, or the dumped result
  } cases[] = {
      {R"({"code":200,"data":{"items":[{"id":"a","z":1,"b":2}]}})", R"([{"id":"a","z":1,"b":2}])"},
      {R"({"code":200,"data":{}})", "[]"},
      {R"({"code":200,"data":{"items":null}})", "[]"},
      {R"({"code":200})", "[]"},
      {R"({"code":200,"data":{"items":"x"}})", "查询失败"},
      {R"({"code":403,"message":" 无权查看 "})", "无权查看"},
      {R"({"code":404})", "查询失败"},
      {"not json", "查询失败"},
  };
  for (const auto& c : cases) {
    // Every reply has HTTP status 200, so each failure here comes from the envelope code or the
    // shape of the data.
    CannedServer srv(200, c.body);
    auto r = ListMineWithClient(nullptr, srv.URL(), "SN 1");
    // The result is dumped, so key order is compared too: "z" must stay before "b".
    EXPECT_EQ(r ? ojson(*r).dump() : r.error().text(), c.want) << c.body;
    // The blank in "SN 1" is sent as "+" in the query.
    EXPECT_TRUE(srv.request().starts_with("GET /api/v1/feedback/mine?sn=SN+1 HTTP/1.1\r\n"));
  }
  // A report's data passes through as the server sent it, key order included.
  CannedServer srv(200, R"({"code":200,"data":{"title":"t","admin_reply":"好","id":"x y"}})");
  auto one = Get(srv.URL(), "x y/1");
  ASSERT_TRUE(one.has_value()) << one.error().text();
  EXPECT_EQ(one->dump(), R"({"title":"t","admin_reply":"好","id":"x y"})");
  EXPECT_TRUE(srv.request().starts_with("GET /api/v1/feedback/x%20y%2F1 HTTP/1.1\r\n"));
}

TEST(CannedFeedbackTest, TransportFailures) {
  std::string url;
  {
    // One request is made while the server is up; after this scope the test expects every call to
    // url to fail in transport.
    CannedServer gone(200, "{}");
    url = gone.URL();
    (void)Get(url, "x");
  }
  auto s = SubmitWithClient(nullptr, url, SubmitReq{});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().text().starts_with("提交失败: ")) << s.error().text();
  auto g = Get(url, "x");
  ASSERT_FALSE(g.has_value());
  // Query's wrapped error text starts with the query-failed words, followed by the cause.
  EXPECT_TRUE(g.error().text().starts_with("查询失败")) << g.error().text();
}

}  // namespace
}  // namespace vorna::feedbackclient
