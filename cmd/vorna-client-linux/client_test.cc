/*
 * Tests Client against a sandbox in which the configuration, the key files, runtime.json, the
 * executable's directory and a fake /sys/class/net all live under one temporary directory. Each
 * test builds clients through New(), which pins the back-end name. The tests then check files,
 * permissions and status text on disk.
 */
#include "cmd/vorna-client-linux/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cmd/vorna-client-linux/test_util.h"
#include "pkg/appdata/appdata.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vorna::daemon {
namespace {

using testing::FileMode;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// A client in a sandbox: configuration, state and "executable directory" all under one temp dir,
// and a fake /sys/class/net.
class ClientTest : public ::testing::Test {
 protected:
  // Clears the variables that LoadConfig reads. Otherwise host settings would leak in; for
  // example, a host VORNA_SN would replace the generated serial.
  void SetUp() override {
    for (const char* v : {"VORNA_CONFIG", "VORNA_SERVER_URL", "VORNA_NETWORK_TOKEN", "VORNA_SN"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    // Points ConfigDir() into the sandbox, so the key pair and runtime.json land under conf/.
    env_.push_back(std::make_unique<ScopedEnv>("VORNA_CONFIG_DIR", dir_ / "conf"));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "bin", 0755));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "net", 0755));
    // A fake executable path puts the serial file written beside the executable at bin/.vorna_sn.
    fs::SetExecutablePathForTest(dir_ / "bin/vorna-client-linux");
    // The appdata reset runs in both SetUp and TearDown, so every test starts and ends with it
    // reset.
    appdata::ResetForTest();
  }
  void TearDown() override {
    fs::ResetExecutablePathForTest();
    appdata::ResetForTest();
  }
  // The back-end name is fixed to "userspace", so status text does not depend on the host's
  // WireGuard support.
  Result<std::unique_ptr<Client>> New() {
    return Client::NewClient(cfg_path_, ClientEnv{.sys_class_net = dir_ / "net",
                                                  .dataplane_name = [] { return "userspace"; }});
  }

  // dir_ is declared before cfg_path_, so the temporary directory exists when cfg_path_ is
  // initialised from it.
  TempDir dir_;
  std::string cfg_path_ = dir_ / "conf/client.yaml";
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// On a first start, the serial (prefixed "linux-") goes both into client.yaml and beside the
// executable. The private key is created 0600 and the public key 0644.
TEST_F(ClientTest, FirstStartMakesSerialAndKeys) {
  auto c = New();
  ASSERT_TRUE(c) << c.error().text();
  std::string sn = (*c)->SN();
  EXPECT_THAT(sn, StartsWith("linux-"));
  // The serial number is kept in the configuration file and beside the executable.
  auto saved = LoadConfig(cfg_path_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sn, sn);
  EXPECT_EQ(FileMode(cfg_path_), 0600u);
  EXPECT_EQ(str::TrimSpace(*fs::ReadFile(dir_ / "bin/.vorna_sn")), sn);

  EXPECT_EQ(FileMode(dir_ / "conf/private.key"), 0600u);
  EXPECT_EQ(FileMode(dir_ / "conf/public.key"), 0644u);
  EXPECT_EQ(std::string(str::TrimSpace(*fs::ReadFile(dir_ / "conf/public.key"))),
            (*c)->PublicKey());

  // A second start keeps both.
  auto again = New();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->SN(), sn);
  EXPECT_EQ((*again)->PublicKey(), (*c)->PublicKey());
}

// "mtu: abc" fails integer decoding, so NewClient returns before generating a serial or keys. The
// file's bytes are left unchanged.
TEST_F(ClientTest, BrokenConfigurationStopsTheStartAndWritesNothing) {
  ASSERT_TRUE(fs::MkdirAll(dir_ / "conf", 0700));
  ASSERT_TRUE(fs::WriteFile(cfg_path_, "mtu: abc\nsn: ''\n", 0600));
  auto c = New();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text(), StartsWith("解析配置失败: "));
  EXPECT_EQ(*fs::ReadFile(cfg_path_), "mtu: abc\nsn: ''\n");
  EXPECT_FALSE(fs::Exists(dir_ / "conf/private.key"));
  EXPECT_FALSE(fs::Exists(dir_ / "bin/.vorna_sn"));
}

// A private key that does not parse is an error, and the bad file is left in place instead of
// being overwritten.
TEST_F(ClientTest, CorruptPrivateKeyStopsTheStartAndIsKept) {
  ASSERT_TRUE(fs::MkdirAll(dir_ / "conf", 0700));
  ASSERT_TRUE(fs::WriteFile(dir_ / "conf/private.key", "not a key\n", 0600));
  auto c = New();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text(), StartsWith("本地私钥损坏: "));
  EXPECT_EQ(*fs::ReadFile(dir_ / "conf/private.key"), "not a key\n");
}

TEST_F(ClientTest, PasswordIsTrimmedStoredAndSaved) {
  auto c = New();
  ASSERT_TRUE(c);
  // The surrounding spaces and newline are trimmed before storing, so "  v1.s.n.c \n" becomes
  // "v1.s.n.c" both in memory and on disk.
  ASSERT_TRUE((*c)->SetPasswordEnc("  v1.s.n.c \n"));
  EXPECT_EQ((*c)->GetPasswordEnc(), "v1.s.n.c");
  EXPECT_EQ(LoadConfig(cfg_path_)->ui_password_enc, "v1.s.n.c");

  // The file cannot be written: the error comes back, memory holds the new value anyway.
  ASSERT_TRUE(fs::Remove(cfg_path_));
  ASSERT_TRUE(fs::MkdirAll(cfg_path_, 0755));
  auto s = (*c)->SetPasswordEnc("v1.x.y.z");
  EXPECT_FALSE(s);
  EXPECT_EQ((*c)->GetPasswordEnc(), "v1.x.y.z");
}

TEST_F(ClientTest, StatusTextFallsBackToTheRuntimeFile) {
  ASSERT_TRUE(fs::MkdirAll(dir_ / "conf", 0700));
  ASSERT_TRUE(fs::WriteFile(cfg_path_,
                            "api_mode: custom\nserver_url: http://ctl.example/\nsn: SN-1\n"
                            "auto_connect: false\n",
                            0600));
  ASSERT_TRUE(fs::WriteFile(dir_ / "conf/runtime.json",
                            R"({"connected": true, "assigned_ip": "10.9.0.7",
                                "derp_active": "relay.example:443", "traffic_mode": "中继"})",
                            0600));
  auto c = New();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->StatusText(),
            "version: 1.1.122\n"
            "sn: SN-1\n"
            "server: http://ctl.example\n"
            "runtime.connected: true\n"
            "runtime.assigned_ip: 10.9.0.7\n"
            "interface vorna0 exists: false\n"
            "dataplane: userspace\n"
            "当前网络流量模式: 中继\n"
            "沃纳保障线路(DERP): relay.example:443\n"
            "P2P映射: \n"
            "QoS: 0 Mbps\n"
            "auto_connect: false user_stopped: false force_update: false\n");

  // Creating the directory makes the fake interface exist for InterfaceExists.
  ASSERT_TRUE(fs::MkdirAll(dir_ / "net/vorna0", 0755));
  (*c)->MarkUserStopped();
  EXPECT_THAT((*c)->StatusText(), HasSubstr("interface vorna0 exists: true\n"));
  EXPECT_THAT((*c)->StatusText(), HasSubstr("user_stopped: true"));
}

// The first Disconnect, with no interface present, succeeds, logs, and records the stop and the
// identity in runtime.json.
TEST_F(ClientTest, DisconnectRecordsTheStopAndNeverPretends) {
  auto c = New();
  ASSERT_TRUE(c);
  (*c)->MarkUserStopped();
  EXPECT_EQ((*c)->Join().Phase, "UserStopped");
  EXPECT_TRUE((*c)->UserStoppedFlag());

  {
    log::Capture cap;
    ASSERT_TRUE((*c)->Disconnect());
    EXPECT_TRUE(cap.Contains("[INFO] 已断开数据面（信令监督继续）"));
  }
  RuntimeState rt = loadRuntime();
  EXPECT_FALSE(rt.connected);
  EXPECT_EQ(rt.assigned_ip, "");
  EXPECT_EQ(rt.public_key, (*c)->PublicKey());
  EXPECT_EQ(rt.sn, (*c)->SN());
  // updated_at is stamped by saveRuntime on every write.
  EXPECT_FALSE(rt.updated_at.empty());
  EXPECT_EQ(FileMode(dir_ / "conf/runtime.json"), 0600u);

  // An interface that is still there cannot be removed yet: that is an error, not success.
  ASSERT_TRUE(fs::MkdirAll(dir_ / "net/vorna0", 0755));
  auto s = (*c)->Disconnect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "数据面尚未实现");
  EXPECT_EQ((*c)->Join().Phase, "UserStopped");
}

// "../net" is refused by the '/' check even though the path it names exists.
TEST(InterfaceExistsTest, RejectsNamesThatAreNotNames) {
  TempDir dir;
  ASSERT_TRUE(fs::MkdirAll(dir / "net/vorna0", 0755));
  EXPECT_TRUE(InterfaceExists("vorna0", dir / "net"));
  EXPECT_FALSE(InterfaceExists("eth9", dir / "net"));
  EXPECT_FALSE(InterfaceExists("", dir / "net"));
  EXPECT_FALSE(InterfaceExists("../net", dir / "net"));
}

}  // namespace
}  // namespace vorna::daemon
