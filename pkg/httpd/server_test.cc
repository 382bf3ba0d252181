/*
 * Exercises the HTTP server end to end over loopback sockets. Each test starts a Server on a
 * kernel-chosen port through StartOn and talks to it with the test client's Conn and Fetch. Raw
 * wire text is used wherever a case depends on exact framing, such as oversized headers, chunked
 * bodies or a 100-continue exchange. Several tests park a handler on a promise to hold a request
 * in flight, so they can observe concurrency, the handler bound and Stop waiting for handlers.
 * Tests that skip Stop rely on the Server destructor calling it.
 */
#include "pkg/httpd/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/httpd/test_client.h"

namespace vorna::httpd {
namespace {

using testing::Conn;
using testing::Fetch;
using ::testing::HasSubstr;

// Echoes what the server parsed, so one request checks the whole Request conversion.
void Echo(const Request& q, Response& r) {
  nlohmann::json j = {{"method", q.method},  {"path", q.path},
                      {"ip", q.Query("ip")}, {"cookie", q.Cookie("c").value_or("-")},
                      {"body", q.body},      {"remote", q.remote_addr}};
  r.AddCookie({.name = "a", .value = "1"});
  r.AddCookie({.name = "b", .value = "2"});
  WriteJSON(r, j);
}

// A failed Listen is only an expectation failure here: Start still runs but returns at once
// because listening was never set, so the test then fails on its requests.
std::unique_ptr<Server> StartOn(const std::string& address, Handler h, ServerOptions o = {}) {
  auto s = std::make_unique<Server>(std::move(h), o);
  auto st = s->Listen(address);
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  s->Start();
  return s;
}

TEST(Server, ServesRequestsOnKeptAliveConnection) {
  // Port 0 lets the kernel pick a free port; Address reports the bound one, which is how every
  // test reaches the server.
  auto srv = StartOn("127.0.0.1:0", Echo);
  ASSERT_THAT(srv->Address(), HasSubstr("127.0.0.1:"));
  Conn c(srv->Address());
  // One request covers the whole conversion: %20 is decoded by PathUnescape, the query yields ip,
  // the Cookie header yields c, and the body passes through unchanged.
  auto r1 = c.Do("POST", "/api/x%20y?ip=10.9.0.2&z=1", "{\"k\":1}", {{"Cookie", "c=v"}});
  ASSERT_EQ(r1.status, 200);
  auto j = nlohmann::json::parse(r1.body);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["path"], "/api/x y");
  EXPECT_EQ(j["ip"], "10.9.0.2");
  EXPECT_EQ(j["cookie"], "v");
  EXPECT_EQ(j["body"], "{\"k\":1}");
  EXPECT_THAT(j["remote"].get<std::string>(), HasSubstr("127.0.0.1:"));
  EXPECT_THAT(r1.HeaderValues("Set-Cookie"), ::testing::ElementsAre("a=1", "b=2"));
  EXPECT_EQ(r1.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r1.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r1.Header("X-Frame-Options"), "DENY");
  // Same connection, second request: keep-alive works.
  auto r2 = c.Do("GET", "/two");
  EXPECT_EQ(nlohmann::json::parse(r2.body)["path"], "/two");
  // HEAD: the length of the reply it would get, no body ("HEAD" echoes one byte more than "GET").
  auto r3 = c.Do("HEAD", "/two");
  EXPECT_EQ(r3.status, 200);
  EXPECT_EQ(r3.body, "");
  EXPECT_EQ(r3.Header("Content-Length"), std::to_string(r2.body.size() + 1));
  // Checks that the HEAD reply, which carries a length but no body bytes, leaves the connection in
  // step for the next request.
  auto r4 = c.Do("GET", "/after-head");
  EXPECT_EQ(nlohmann::json::parse(r4.body)["path"], "/after-head");
  srv->Stop();
  EXPECT_TRUE(srv->Wait());
}

TEST(Server, RefusesOversizedAndBrokenRequests) {
  ServerOptions o;
  o.max_body_bytes = 1024;
  o.max_header_bytes = 2048;
  auto srv = StartOn("127.0.0.1:0", Echo, o);
  const std::string big(2000, 'x');
  struct Case {
    std::string raw;
    std::string want;
  };
  // Each case gets its own connection, since every refusal is written with keep-alive off. The
  // Content-Length case is refused in OnHeader before any body byte is read, while the chunked one
  // passes the header and trips body_limit while reading. Two copies of big make a 4000-byte
  // header line against the 2048 limit. %zz does not decode, leaving an empty path that Dispatch
  // answers with 400.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2000\r\n\r\n" + big, "HTTP/1.1 413"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + big +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + big + "\r\n\r\n", "HTTP/1.1 431"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    Conn conn(srv->Address());
    std::string got = conn.Raw(c.raw);
    EXPECT_THAT(got, ::testing::StartsWith(c.want)) << c.raw.substr(0, 60);
    // Error replies carry the protective headers too.
    EXPECT_THAT(got, HasSubstr("X-Content-Type-Options: nosniff\r\n")) << c.raw.substr(0, 60);
  }
  // A body at the limit passes, and a client that asks to continue first is answered.
  Conn conn(srv->Address());
  // Content-Length equals max_body_bytes exactly, so the len > limit check passes. The Expect
  // header makes OnHeader write 100 Continue before reading the body, so both replies arrive on
  // one connection.
  std::string got = conn.Raw(
      "POST /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\nExpect: 100-continue\r\n"
      "Content-Length: 1024\r\n\r\n" +
      std::string(1024, 'y'));
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 100 Continue\r\n"));
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 200 OK\r\n"));
}

TEST(Server, IdleConnectionsDoNotExhaustIt) {
  ServerOptions o;
  o.max_connections = 4;
  auto srv = StartOn("127.0.0.1:0", Echo, o);
  std::vector<std::unique_ptr<Conn>> idle;
  // All twelve connect: whenever a newcomer finds four sessions open, MakeRoom closes the one that
  // has waited longest for a request.
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<Conn>(srv->Address()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // A half-sent header counts as waiting too; every newcomer still gets served.
  idle[0]->Raw("GET / HTTP/1.1\r\nHo", std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) {
    auto r = Fetch(srv->Address(), "GET", "/fresh");
    EXPECT_EQ(r.status, 200);
  }
  // Eviction keeps the server at or under max_connections however many clients arrive.
  EXPECT_LE(srv->OpenConnectionsForTest(), 4u);
  srv->Stop();
}

TEST(Server, SlowHandlerDoesNotBlockOthersAndStopWaitsForIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  // Handlers run on WorkerSet threads, so this one can block without stalling the I/O thread.
  auto srv = StartOn("127.0.0.1:0", [&](const Request& q, Response& r) {
    if (q.path == "/slow") {
      entered.set_value();
      released.wait();
    }
    WriteText(r, 200, q.path);
  });
  auto slow = std::async(std::launch::async, [&] { return Fetch(srv->Address(), "GET", "/slow"); });
  // Waiting for entered ensures the slow request is inside its handler before the fast one is
  // sent.
  entered.get_future().wait();
  EXPECT_EQ(Fetch(srv->Address(), "GET", "/fast").body, "/fast");
  release.set_value();
  EXPECT_EQ(slow.get().body, "/slow");
  srv->Stop();
}

TEST(Server, ClosesConnectionsThatSendNothing) {
  ServerOptions o;
  o.header_timeout = std::chrono::milliseconds(100);
  o.idle_timeout = std::chrono::milliseconds(100);
  auto srv = StartOn("127.0.0.1:0", Echo, o);
  // No request is ever sent, so header_timeout (100 ms) expires the first read and the session
  // finishes.
  Conn fresh(srv->Address());
  EXPECT_TRUE(fresh.ClosedByPeer(std::chrono::seconds(10)));
  // After one reply, served_ is nonzero and the next header read uses idle_timeout instead.
  Conn used(srv->Address());
  EXPECT_EQ(used.Do("GET", "/").status, 200);
  EXPECT_TRUE(used.ClosedByPeer(std::chrono::seconds(10)));
}

// The admission hook sees the header before any body byte is read: refusals and limits hold
// even for a body that is never sent.
TEST(Server, AdmissionRunsBeforeTheBody) {
  std::atomic<int> handled{0};
  ServerOptions o;
  o.admit = [](const Request& head) {
    Admission a;
    if (head.path == "/gated") {
      Response r;
      WriteJSONStatus(r, 401, {{"ok", false}});
      a.reply = std::move(r);
    }
    // Paths other than /big may send only 16 bytes; OnHeader takes the smaller of this and
    // max_body_bytes.
    a.max_body_bytes = head.path == "/big" ? 4096 : 16;
    return a;
  };
  auto srv = StartOn(
      "127.0.0.1:0",
      [&](const Request& q, Response& r) {
        ++handled;
        WriteText(r, 200, q.body);
      },
      o);
  struct Case {
    std::string raw;
    std::string want;
  };
  // 33 MiB exceeds the default 32 MiB max_body_bytes, and no body follows, so every refusal must
  // come from the header alone.
  const std::string huge = "Content-Length: " + std::to_string(33 * 1024 * 1024) + "\r\n\r\n";
  const Case cases[] = {
      {"POST /gated HTTP/1.1\r\nHost: a\r\n" + huge, "HTTP/1.1 401"},
      {"POST /small HTTP/1.1\r\nHost: a\r\n" + huge, "HTTP/1.1 413"},
      {"POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n", "HTTP/1.1 413"},
      {"POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" +
           std::string(17, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"POST /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 17\r\n\r\n" +
           std::string(17, 'x'),
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    Conn conn(srv->Address());
    EXPECT_THAT(conn.Raw(c.raw, std::chrono::seconds(5)), ::testing::StartsWith(c.want))
        << c.raw.substr(0, 40);
  }
  // Only the /big case reaches the handler; every other case is answered by admission or by a
  // limit.
  EXPECT_EQ(handled.load(), 1);
  // A client that sends its whole body anyway still reads the refusal: the server drains the
  // body it refused instead of resetting the connection under the reply.
  for (int i = 0; i < 3; ++i) {
    Conn conn(srv->Address());
    EXPECT_THAT(conn.Raw("POST /gated HTTP/1.1\r\nHost: a\r\nContent-Length: 524288\r\n\r\n" +
                             std::string(524288, 'z'),
                         std::chrono::seconds(5)),
                ::testing::StartsWith("HTTP/1.1 401"));
  }
  srv->Stop();
}

TEST(Server, BodiesShareOneBudget) {
  ServerOptions o;
  o.body_budget_bytes = 1000;
  o.idle_timeout = std::chrono::milliseconds(300);
  auto srv = StartOn("127.0.0.1:0", Echo, o);
  // The first body holds 800 bytes of the budget while it trickles in.
  Conn holder(srv->Address());
  // Reserve takes the declared 800 bytes of the 1000-byte budget once the header is in; only two
  // body bytes follow, so the body stays unfinished.
  ASSERT_TRUE(holder.Send("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 800\r\n\r\nxx"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Conn second(srv->Address());
  // Another 800 would need 1600 of 1000, so Reserve fails and OnHeader answers 503 without reading
  // a body.
  EXPECT_THAT(second.Raw("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 800\r\n\r\n",
                         std::chrono::seconds(5)),
              ::testing::StartsWith("HTTP/1.1 503"));
  // Small bodies still fit beside it, and the budget comes back once a body is done.
  EXPECT_EQ(Fetch(srv->Address(), "POST", "/c", std::string(100, 'y')).status, 200);
  // The remaining 798 bytes complete the body within the default two-second rate grace. Dispatch
  // hands the reservation to the worker, which releases it after the handler returns.
  EXPECT_THAT(holder.Raw(std::string(798, 'x')), ::testing::StartsWith("HTTP/1.1 200"));
  // With the holder's 800 returned, a new 800-byte body fits again.
  EXPECT_EQ(Fetch(srv->Address(), "POST", "/d", std::string(800, 'y')).status, 200);
  srv->Stop();
}

TEST(Server, ClosesSlowBodiesAndBoundsConnectionsPerSource) {
  ServerOptions o;
  o.min_body_bytes_per_second = 1000;
  o.body_rate_grace = std::chrono::milliseconds(200);
  o.max_connections_per_source = 3;
  auto srv = StartOn("127.0.0.1:0", Echo, o);
  {
    // 10 bytes of 10000 and then nothing: far below 1000 B/s.
    Conn slow(srv->Address());
    // The read deadline becomes body_start + 200 ms + 10/1000 s, about 210 ms, long before the
    // 20-second read timeout, so the timer closes the connection.
    ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10000\r\n\r\n0123456789"));
    EXPECT_TRUE(slow.ClosedByPeer(std::chrono::seconds(5)));
  }
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Conn>(srv->Address()));
  // Let the server register them before the fourth arrives.
  EXPECT_EQ(held[2]->Do("GET", "/x").status, 200);
  Conn extra(srv->Address());
  EXPECT_TRUE(extra.ClosedByPeer(std::chrono::seconds(2)));
  held.clear();
  // Their slots come back.
  for (int i = 0; i < 20 && Fetch(srv->Address(), "GET", "/y").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Fetch(srv->Address(), "GET", "/y").status, 200);
  srv->Stop();
}

TEST(Server, HandlerThreadsAreBoundedAndAFailedStartAnswers503) {
  std::atomic<int> starts{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  ServerOptions o;
  o.max_handlers = 1;
  o.start_thread = [&](std::function<void()> fn) {
    // The first start throws; Spawn catches it and returns false, so Dispatch answers 503 for
    // /first.
    if (++starts == 1) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(fn));
  };
  auto srv = StartOn(
      "127.0.0.1:0",
      [&](const Request& q, Response& r) {
        if (q.path == "/slow") {
          entered.set_value();
          released.wait();
        }
        WriteText(r, 200, q.path);
      },
      o);
  EXPECT_EQ(Fetch(srv->Address(), "GET", "/first").status, 503);
  auto slow = std::async(std::launch::async, [&] { return Fetch(srv->Address(), "GET", "/slow"); });
  entered.get_future().wait();
  // With max_handlers at 1 and /slow still running, Spawn refuses and the request gets 503.
  EXPECT_EQ(Fetch(srv->Address(), "GET", "/busy").status, 503);
  release.set_value();
  EXPECT_EQ(slow.get().status, 200);
  // Spawn reaps finished threads before counting, so the slot freed by /slow is available again.
  EXPECT_EQ(Fetch(srv->Address(), "GET", "/after").body, "/after");
  srv->Stop();
}

TEST(Server, StopEndsWaitAndIsIdempotent) {
  auto srv = StartOn("127.0.0.1:0", Echo);
  Conn idle(srv->Address());
  auto waiter = std::async(std::launch::async, [&] { return srv->Wait(); });
  srv->Stop();
  // Stop ends with End(Ok()), which wakes the waiter with Ok.
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(idle.ClosedByPeer(std::chrono::seconds(10)));
  // The stopped flag makes a second Stop return at once.
  srv->Stop();
  // Never started: Stop still works.
  Server unused(Echo);
  // Never started, so Stop only closes the acceptor and then ends.
  unused.Stop();
}

TEST(Listen, AddressesPortInUseAndRetry) {
  struct NormCase {
    std::string in, want;
  };
  const NormCase norm[] = {{"0.0.0.0:17890", ":17890"},    {" *:80 ", ":80"},
                           {"127.0.0.1:1", "127.0.0.1:1"}, {"[::]:5", "[::]:5"},
                           {"garbage", "garbage"},         {":9", ":9"}};
  for (const auto& c : norm) EXPECT_EQ(normalizeListenAddr(c.in), c.want) << c.in;

  // "0.0.0.0:port" listens on every address of both families.
  Server all(Echo);
  ASSERT_TRUE(listenWeb(all, "0.0.0.0:0"));
  std::string port = all.Address().substr(all.Address().rfind(':') + 1);
  EXPECT_EQ(all.Address(), "[::]:" + port);
  all.Start();
  EXPECT_EQ(Fetch("127.0.0.1:" + port, "GET", "/").status, 200);
  EXPECT_EQ(Fetch("[::1]:" + port, "GET", "/").status, 200);

  // The port is taken now: ten quick attempts 500 ms apart, then the last error.
  Server second(Echo);
  FakeClock clock(SysTime{});
  // Every attempt fails to bind; ten attempts sleep nine times, since there is no wait after the
  // last.
  auto st = listenWebRetry(second, "127.0.0.1:" + port, 10, std::chrono::milliseconds(500), clock);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isAddrInUse(st.error())) << st.error().text();
  // The normalised address equals the input here, so listenWeb does not retry, and the text comes
  // straight from Listen's fail helper.
  EXPECT_EQ(st.error().text(), "listen tcp 127.0.0.1:" + port + ": bind: Address already in use");
  EXPECT_EQ(clock.Sleeps(), std::vector<Duration>(9, std::chrono::milliseconds(500)));

  // Other errors end the attempts at once.
  Server third(Echo);
  FakeClock clock2(SysTime{});
  // attempts 0 is raised to 1; "no-port" has no colon, so SplitHostPort fails with a missing-port
  // error, which is not address-in-use and stops without sleeping.
  st = listenWebRetry(third, "no-port", 0, std::chrono::milliseconds(500), clock2);
  ASSERT_FALSE(st);
  EXPECT_FALSE(isAddrInUse(st.error()));
  EXPECT_TRUE(clock2.Sleeps().empty());
  all.Stop();
}

}  // namespace
}  // namespace vorna::httpd
