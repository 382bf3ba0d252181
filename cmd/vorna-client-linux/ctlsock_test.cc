/*
 * Tests the Unix control socket and the CLI commands that query a daemon through it.
 * ControlServer::Start binds a socket that answers each connection by calling a handler, and
 * QueryControl is the client side. StatusCommandTest runs Dispatch with a sandboxed configuration,
 * a fake command runner and a recorded sleep, then compares the exact text and JSON of status and
 * ping. The live view is produced with LiveJSON from a fixed ClientView, so the expected output
 * can be traced field by field.
 */
#include "daemon/local/ctlsock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "cmd/vorna-client-linux/cli.h"
#include "daemon/api/client_view.h"
#include "daemon/testing/test_util.h"
#include "pkg/appdata/appdata.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"

namespace vorna::daemon {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// lstat checks the path itself rather than a link target, and the mask keeps only the permission
// bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(ControlSocket, AnswersOnAPrivateSocketAndRemovesItOnStop) {
  TempDir dir;
  const std::string path = dir / "run/vorna.sock";
  std::vector<std::string> seen;
  auto srv = ControlServer::Start(path, [&seen](std::string_view req) {
    seen.emplace_back(req);
    return std::string(R"({"answer":1})");
  });
  ASSERT_TRUE(srv) << srv.error().text();
  EXPECT_EQ(modeOf(path), 0600u);
  // The socket is 0600 and its created parent directory is 0700, so only the owner can connect.
  EXPECT_EQ(modeOf(dir / "run"), 0700u);

  auto a = QueryControl(path, "live");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, "{\"answer\":1}\n");
  // A second caller is answered as well: one answer per connection.
  ASSERT_TRUE(QueryControl(path, "  other  "));
  EXPECT_EQ(seen, (std::vector<std::string>{"live", "other"}));

  (*srv)->Stop();
  // Stop removes the socket file, so a later query fails instead of hanging.
  EXPECT_FALSE(fs::Exists(path));
  EXPECT_FALSE(QueryControl(path, "live"));
}

// A socket file with nothing accepting on it is replaced. A second server on a live socket is
// refused. A regular file at the path is neither replaced nor changed.
TEST(ControlSocket, ReplacesAStaleSocketButNeverALiveOneOrAnotherFile) {
  TempDir dir;
  const std::string path = dir / "vorna.sock";
  auto echo = [](std::string_view) { return std::string("{}"); };
  {
    // What a killed daemon leaves: a socket file nobody accepts on.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // The zero-initialised address supplies the terminating NUL, so the path must be shorter than
    // sun_path.
    sockaddr_un a{.sun_family = AF_UNIX};
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Closing without listen leaves a socket file that refuses connections, which is what the
    // following query sees.
    close(fd);
  }
  EXPECT_FALSE(QueryControl(path, "live"));
  auto first = ControlServer::Start(path, echo);
  ASSERT_TRUE(first) << first.error().text();
  auto second = ControlServer::Start(path, echo);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().text(), HasSubstr("已有守护进程在用"));
  EXPECT_TRUE(QueryControl(path, "live"));  // the first one still answers

  const std::string file = dir / "not-a-socket";
  ASSERT_TRUE(fs::WriteFile(file, "keep", 0600));
  EXPECT_FALSE(ControlServer::Start(file, echo));
  EXPECT_EQ(*fs::ReadFile(file), "keep");
}

// A configuration directory of /etc/vorna, with or without a trailing slash, maps to
// /run/vorna/vorna.sock. Any other directory gets vorna.sock inside it, and VORNA_CONTROL_SOCKET
// overrides both.
TEST(ControlSocket, PathFollowsTheConfigurationDirectory) {
  struct Case {
    std::optional<std::string> env_sock, config_dir;
    std::string want;
  } cases[] = {
      {std::nullopt, "/etc/vorna", "/run/vorna/vorna.sock"},
      {std::nullopt, "/etc/vorna/", "/run/vorna/vorna.sock"},
      {std::nullopt, "/srv/lab/member-1", "/srv/lab/member-1/vorna.sock"},
      {"/tmp/x.sock", "/etc/vorna", "/tmp/x.sock"},
  };
  for (const Case& c : cases) {
    ScopedEnv s("VORNA_CONTROL_SOCKET", c.env_sock);
    ScopedEnv d("VORNA_CONFIG_DIR", c.config_dir);
    EXPECT_EQ(ControlSocketPath(), c.want) << c.config_dir.value_or("");
  }
}

// `status` and `status --json` against a real control socket: without a daemon, and with one
// whose peer names come from the network.
class StatusCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VORNA_SERVER_URL", "VORNA_NETWORK_TOKEN", "VORNA_CONTROL_SOCKET"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    env_.push_back(std::make_unique<ScopedEnv>("VORNA_CONFIG", dir_ / "conf/client.yaml"));
    env_.push_back(std::make_unique<ScopedEnv>("VORNA_CONFIG_DIR", dir_ / "conf"));
    // A fixed serial makes the "sn" line predictable without a configuration file.
    env_.push_back(std::make_unique<ScopedEnv>("VORNA_SN", "SN-TEST"));
    fs::SetExecutablePathForTest(dir_ / "vorna-client-linux");
    appdata::ResetForTest();
    // Commands that the CLI would run go to the fake runner instead of the host.
    SetCommandExecForTest(&exec_);
  }
  void TearDown() override {
    SetCommandExecForTest(nullptr);
    fs::ResetExecutablePathForTest();
    appdata::ResetForTest();
  }
  // Output is collected, stderr is discarded, and sleeps are added up instead of waited out. Each
  // run's exit code must equal expect_rc_.
  std::string Run(std::vector<std::string> args) {
    std::string out;
    CommandIO io{.out = [&out](std::string_view s) { out += s; },
                 .err = [](std::string_view) {},
                 .sleep = [this](std::chrono::milliseconds d) { slept_ += d; }};
    EXPECT_EQ(Dispatch(args, io), expect_rc_);
    return out;
  }
  int expect_rc_ = 0;
  std::chrono::milliseconds slept_{0};
  // Three peers are provided: an online direct peer with full counters, one whose name and hold
  // reason carry a newline, quotes and spaces, and one with almost every field empty.
  static ClientView ThreePeers() {
    ClientView v{.join_phase = "Welded",
                 .address = "10.9.0.11",
                 .signalling_connected = true,
                 .dataplane = "userspace",
                 .relay_tls = "10.201.0.1:3341",
                 .udp_relay_ready = true,
                 .nat_type = "full-cone",
                 .listen_mapped = "10.201.0.11:51820",
                 .now = 1000};
    v.peers.push_back({.id = "member-2",
                       .name = "member-2",
                       .allowedIps = "10.9.0.12/32",
                       .endpoint = "10.201.0.12:51820",
                       .pubKey = "K2=",
                       .lastHandshake = "10秒前",
                       .selectionLevel = "LEVEL_1_LAN_DIRECT",
                       .levelShort = "P2P",
                       .latency = 3,
                       .is_online = true,
                       .rx_bytes = 1234,
                       .tx_bytes = 5678,
                       .last_handshake_unix = 990,
                       .level_by = "server",
                       .level_since = 940});
    v.peers.push_back({.id = "evil",
                       .name = "evil\nname \"x\"",
                       .allowedIps = "10.9.0.13/32",
                       .endpoint = "—",
                       .lastHandshake = "",
                       .selectionLevel = "LEVEL_4_DERP_UDP",
                       .levelShort = "中继",
                       .level_by = "ladder",
                       .level_from = "LEVEL_1_LAN_DIRECT",
                       .level_since = 995,
                       .level_hold = "本端 UDP 中继口未就绪"});
    v.peers.push_back(
        {.id = "center", .name = "center", .allowedIps = "10.9.0.1/32", .lastHandshake = ""});
    return v;
  }

  TempDir dir_;
  FakeExecRunner exec_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(StatusCommandTest, WithoutADaemonTheLinesStayAndJsonSaysSo) {
  const std::string plain = Run({"status"});
  // With no configuration file, every default applies and the plain report ends at the file view,
  // with no "live." lines.
  EXPECT_THAT(plain, ::testing::EndsWith("ui_password_set: false\n"));
  EXPECT_THAT(plain, ::testing::Not(HasSubstr("live.")));

  nlohmann::json j = nlohmann::json::parse(Run({"status", "--json"}));
  EXPECT_EQ(j["schema"], "vorna-client-linux/status");
  EXPECT_EQ(j["schema_version"], 2);
  EXPECT_EQ(j["version"], "1.1.122");
  EXPECT_FALSE(j["daemon"]["running"].get<bool>());
  // The socket path follows VORNA_CONFIG_DIR, so it sits in conf/ rather than under /run.
  EXPECT_EQ(j["daemon"]["socket"], dir_ / "conf/vorna.sock");
  EXPECT_THAT(j["daemon"]["note"].get<std::string>(), HasSubstr("仅显示文件视图"));
  EXPECT_TRUE(j["live"].is_null());
  // Every line of the file view is there, typed.
  const nlohmann::json& f = j["files"];
  EXPECT_EQ(f["sn"], "SN-TEST");
  EXPECT_EQ(f["runtime_connected"], false);
  EXPECT_EQ(f["qos_mbps"], 0);
  EXPECT_EQ(f["auto_connect"], true);
  EXPECT_EQ(f["user_stopped"], false);
  EXPECT_EQ(f["force_update"], false);
  EXPECT_EQ(f["ui_listen"], "0.0.0.0:17890");
  EXPECT_EQ(f["ui_password_set"], false);
  EXPECT_TRUE(f.contains("interface_exists") && f.contains("dataplane") &&
              f.contains("traffic_mode") && f.contains("relay") && f.contains("p2p_mapping"));
}

// The live lines are appended after the unchanged file view. The handler answers anything other
// than kControlLiveRequest with an empty object.
TEST_F(StatusCommandTest, ARunningDaemonAddsItsLiveViewAfterTheUnchangedLines) {
  const std::string files_only = Run({"status"});
  auto srv = ControlServer::Start(ControlSocketPath(), [](std::string_view req) {
    if (req != kControlLiveRequest) return std::string("{}");
    return nlohmann::json{{"pid", 42}, {"live", LiveJSON(ThreePeers())}}.dump();
  });
  ASSERT_TRUE(srv) << srv.error().text();

  const std::string text = Run({"status"});
  ASSERT_THAT(text, StartsWith(files_only));
  const std::string live = text.substr(files_only.size());
  // Ages are measured from now=1000, so level_since 940 shows as 60s and 995 as 5s. In the
  // untrusted name, the newline is printed as \n and spaces become _, keeping one peer per line
  // and fixed columns. level_from is shown after '<', and a missing latency appears as —.
  EXPECT_EQ(live,
            "live.join_phase: Welded\n"
            "live.address: 10.9.0.11\n"
            "live.dataplane: userspace\n"
            "live.signalling: connected\n"
            "live.relays: tls=10.201.0.1:3341 plain=— udp=ready\n"
            "live.nat: full-cone mapped=10.201.0.11:51820\n"
            "live.peers: 3\n"
            "peer member-2 10.9.0.12 P2P online 10.201.0.12:51820 handshake=10秒前 rx=1234 "
            "tx=5678 latency=3ms by=server since=60s hold=—\n"
            // A name from the network stays on its line and in its column.
            "peer evil\\nname_\"x\" 10.9.0.13 中继 offline — handshake=— rx=0 tx=0 latency=— "
            "by=ladder<LEVEL_1_LAN_DIRECT since=5s hold=本端_UDP_中继口未就绪\n"
            "peer center 10.9.0.1 — offline — handshake=— rx=0 tx=0 latency=— by=— since=— "
            "hold=—\n");

  nlohmann::json j = nlohmann::json::parse(Run({"status", "--json"}));
  EXPECT_TRUE(j["daemon"]["running"].get<bool>());
  EXPECT_EQ(j["daemon"]["pid"], 42);
  EXPECT_FALSE(j["daemon"].contains("note"));
  EXPECT_EQ(j["files"]["sn"], "SN-TEST");
  EXPECT_EQ(j["live"], LiveJSON(ThreePeers()));
  EXPECT_EQ(j["live"]["peers"][0]["latency_ms"], 3);
  // A peer without a latency is null in JSON, not 0.
  EXPECT_TRUE(j["live"]["peers"][1]["latency_ms"].is_null());
  EXPECT_EQ(j["live"]["relays"]["udp_ready"], true);
  EXPECT_EQ(j["live"]["peers"][1]["level_by"], "ladder");
  EXPECT_EQ(j["live"]["peers"][1]["level_from"], "LEVEL_1_LAN_DIRECT");
  EXPECT_EQ(j["live"]["peers"][1]["level_since"], 995);
  EXPECT_EQ(j["live"]["peers"][1]["level_hold"], "本端 UDP 中继口未就绪");
}

// `ping`: one request per echo to the daemon, one line per answer with the path that carried it,
// a summary; --until-direct stops at the first direct answer; the daemon's error ends it.
TEST_F(StatusCommandTest, PingPrintsThePathOfEachAnswerAndStopsWhenDirect) {
  // The handler counts calls. The first answer is unanswered over the relay, the second takes 30
  // ms over the relay, and the third takes 2 ms direct, which stops --until-direct.
  std::vector<std::string> asked;
  int n = 0;
  auto srv = ControlServer::Start(ControlSocketPath(), [&](std::string_view req) {
    asked.emplace_back(req);
    if (req == "ping nobody") return std::string(R"({"error":"不在成员表中: nobody"})");
    ++n;
    nlohmann::json peer = {{"name", "member-2"}, {"address", "10.9.0.12"}};
    nlohmann::json relay = {{"kind", "relay-udp"}, {"text", "UDP 中继"}};
    nlohmann::json direct = {{"kind", "direct"}, {"text", "直连 10.201.0.12:51820"}};
    if (n == 1) {
      return nlohmann::json{{"peer", peer},
                            {"ok", false},
                            {"rtt_ms", nullptr},
                            {"path", relay},
                            {"reason", "尚未与对端握手"}}
          .dump();
    }
    return nlohmann::json{{"peer", peer},
                          {"ok", true},
                          {"rtt_ms", n == 2 ? 30 : 2},
                          {"path", n == 2 ? relay : direct},
                          {"reason", ""}}
        .dump();
  });
  ASSERT_TRUE(srv) << srv.error().text();

  // Three sent and two answered gives 33% lost. The average of 30 and 2 is 16, and only the third
  // answer came over the direct path.
  EXPECT_EQ(Run({"ping", "member-2", "--until-direct"}),
            "member-2 (10.9.0.12): seq=1 无应答（尚未与对端握手）路径: UDP 中继\n"
            "来自 member-2 (10.9.0.12): seq=2 时间=30 ms 路径: UDP 中继\n"
            "来自 member-2 (10.9.0.12): seq=3 时间=2 ms 路径: 直连 10.201.0.12:51820\n"
            "--- member-2 ping 统计: 发送 3，应答 2，丢失 33%，直连应答 1，"
            "时间 最小/平均/最大 = 2/16/30 ms\n");
  EXPECT_EQ(asked, std::vector<std::string>(3, "ping member-2"));
  // Waits between the three requests total 2 s on the recorded clock.
  EXPECT_EQ(slept_, std::chrono::seconds(2));

  // The handler's count carries on to 4 and 5, both past 2, so both answers are direct at 2 ms.
  nlohmann::json j = nlohmann::json::parse(Run({"ping", "member-2", "-c", "2", "--json"}));
  EXPECT_EQ(j["schema"], "vorna-client-linux/ping");
  EXPECT_EQ(j["replies"].size(), 2u);
  EXPECT_EQ(j["summary"]["received"], 2);
  EXPECT_EQ(j["summary"]["direct"], 2);

  log::Capture cap;
  expect_rc_ = 1;
  // An error reply from the daemon prints nothing to stdout, logs the daemon's message, and exits
  // 1.
  EXPECT_EQ(Run({"ping", "nobody"}), "");
  EXPECT_TRUE(cap.Contains("[ERROR] 不在成员表中: nobody"));
  // A missing name, an extra argument, a count of 0 and an unknown flag each print nothing, log
  // the usage line, and exit 1.
  for (std::vector<std::string> bad : {std::vector<std::string>{"ping"},
                                       {"ping", "a", "b"},
                                       {"ping", "a", "-c", "0"},
                                       {"ping", "a", "--fast"}}) {
    EXPECT_EQ(Run(bad), "");
  }
  EXPECT_TRUE(cap.Contains(
      "[ERROR] 用法: vorna-client-linux ping <成员> [-c 次数] [--until-direct] [--json]"));
}

}  // namespace
}  // namespace vorna::daemon
