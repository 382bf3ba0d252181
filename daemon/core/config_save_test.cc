// Saves of client.yaml by the running daemon and by short commands that run beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config/config.h"
#include "daemon/core/client.h"
#include "daemon/dataplane/dataplane_linux.h"
#include "daemon/testing/test_util.h"
#include "pkg/appdata/appdata.h"
#include "pkg/base/fs.h"
#include "pkg/webadmin/password.h"
#include "pkg/wg/fake_control.h"

namespace vorna::daemon {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr char kStartConfig[] =
    "api_mode: custom\nserver_url: http://127.0.0.1:9\nmtu: 1380\nauto_connect: false\n"
    "sn: SN-SAVE\nui_listen: 127.0.0.1:17999\n";

// Clients over one configuration directory, with an in-memory data plane: each stands for a
// process (the daemon, or a short command such as `passwd`).
class Sandbox {
 public:
  explicit Sandbox(std::string root) : root_(std::move(root)) {
    for (const char* v : {"VORNA_SERVER_URL", "VORNA_NETWORK_TOKEN", "VORNA_SN"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    env_.push_back(std::make_unique<ScopedEnv>("VORNA_CONFIG", cfg_path_));
    env_.push_back(std::make_unique<ScopedEnv>("VORNA_CONFIG_DIR", root_ + "/conf"));
    (void)fs::MkdirAll(root_ + "/bin", 0755);
    (void)fs::MkdirAll(root_ + "/net", 0755);
    fs::SetExecutablePathForTest(root_ + "/bin/vorna-client-linux");
    appdata::ResetForTest();
  }
  ~Sandbox() {
    fs::ResetExecutablePathForTest();
    appdata::ResetForTest();
  }

  std::unique_ptr<Client> New() {
    auto c = Client::NewClient(cfg_path_, ClientEnv{.sys_class_net = root_ + "/net",
                                                    .clock = &clock_,
                                                    .host = &dp_,
                                                    .exec = &exec_,
                                                    .signal_watcher = false,
                                                    .readiness = [] { return Ok(); },
                                                    .underlay_dial = false});
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // A page save that changes the MTU and keeps every other field the page shows.
  static Status PageSave(Client& c, int mtu) {
    return c.UpdateSettings("custom", "http://127.0.0.1:9", "", mtu, false, "127.0.0.1:17999",
                            std::nullopt);
  }
  ClientConfig OnDisk() {
    auto cfg = LoadConfig(cfg_path_);
    EXPECT_TRUE(cfg) << cfg.error().text();
    return cfg ? *cfg : ClientConfig{};
  }

  const std::string root_;
  const std::string cfg_path_ = root_ + "/conf/client.yaml";

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  FakeExecRunner exec_;
  wg::FakeControl ctl_;
  // Its own forwarding switches: a test never turns the host's on.
  HostNet hostnet_{exec_, ForwardHooks{}, root_ + "/proc-sys"};
  FakeClock clock_{std::chrono::system_clock::from_time_t(1800000000)};
  Dataplane dp_{DataplaneEnv{.backend = wg::Backend::kKernel,
                             .exec = exec_,
                             .control = ctl_,
                             .hostnet = hostnet_,
                             .clock = clock_}};
};

class ConfigSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::MkdirAll(dir_ / "conf", 0700));
    ASSERT_TRUE(fs::ReplaceFile(dir_ / "conf/client.yaml", kStartConfig, 0600));
    auto label = webadmin::LoadOrCreateKeyLabel(dir_ / "conf");
    ASSERT_TRUE(label);
    label_ = *label;
  }
  std::string Seal(std::string_view plain) { return *webadmin::SealPassword(plain, label_); }

  TempDir dir_;
  Sandbox box_{dir_.path()};
  std::string label_;
};

// `passwd` while the daemon runs: the daemon's very next login check uses the new password, and a
// settings save on the page afterwards keeps it in the file.
TEST_F(ConfigSaveTest, PasswordFromTheCommandLineTakesEffectInTheRunningDaemon) {
  auto daemon = box_.New();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->SetPasswordEnc(Seal("Old-Password-1")));

  auto command = box_.New();  // `passwd New-Password-2`
  ASSERT_TRUE(command);
  ASSERT_TRUE(command->SetPasswordEnc(Seal("New-Password-2")));
  command.reset();

  EXPECT_TRUE(webadmin::VerifyPassword("New-Password-2", daemon->GetPasswordEnc(), label_));
  EXPECT_FALSE(webadmin::VerifyPassword("Old-Password-1", daemon->GetPasswordEnc(), label_));

  ASSERT_TRUE(Sandbox::PageSave(*daemon, 1400));
  ClientConfig disk = box_.OnDisk();
  EXPECT_EQ(disk.mtu, 1400);
  // An MTU past what the tunnel and the relays carry is refused, and nothing is stored.
  for (int big : {8921, 65535}) {
    Status refused = Sandbox::PageSave(*daemon, big);
    ASSERT_FALSE(refused) << big;
    EXPECT_EQ(refused.error().text(), "MTU 不能大于 8920");
    EXPECT_EQ(box_.OnDisk().mtu, 1400);
    EXPECT_EQ(daemon->ConfigCopy().mtu, 1400);
  }
  ASSERT_TRUE(Sandbox::PageSave(*daemon, 8920));
  EXPECT_EQ(box_.OnDisk().mtu, 8920);
  ASSERT_TRUE(Sandbox::PageSave(*daemon, 1400));
  EXPECT_TRUE(webadmin::VerifyPassword("New-Password-2", disk.ui_password_enc, label_))
      << "the page save wrote the daemon's older password back";
  EXPECT_TRUE(webadmin::VerifyPassword("New-Password-2", daemon->GetPasswordEnc(), label_));

  // Removing the password from the file by hand opens the page for setup again, at once.
  std::string text = *fs::ReadFile(box_.cfg_path_);
  ASSERT_TRUE(fs::ReplaceFile(box_.cfg_path_, text.substr(0, text.find("ui_password_enc")), 0600));
  EXPECT_FALSE(webadmin::HasPassword(daemon->GetPasswordEnc()));
}

// Page saves on two request threads of the daemon and `passwd` in another process, all at once:
// every save lands whole, the command's last password survives, and the daemon's own record
// ends as the file does.
TEST_F(ConfigSaveTest, ConcurrentSavesNeverWriteBackAnOlderCopy) {
  constexpr int kCommandSaves = 15;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[1]);
    char go;
    (void)!read(ready[0], &go, 1);
    int failed = 0;
    {
      auto command = box_.New();
      for (int i = 0; command && i < kCommandSaves; ++i) {
        failed += command->SetPasswordEnc("v1.s.n.command" + std::to_string(i)) ? 0 : 1;
      }
      if (!command) failed = 1;
    }
    _exit(failed == 0 ? 0 : 1);
  }
  close(ready[0]);

  auto daemon = box_.New();
  ASSERT_TRUE(daemon);
  std::atomic<bool> command_done{false};
  std::atomic<int> bad_reads{0}, failed_saves{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400 && !command_done; ++i) {
        if (!Sandbox::PageSave(*daemon, 1300 + 100 * t + i % 50)) ++failed_saves;
      }
    });
  }
  threads.emplace_back([&] {
    while (!command_done) {
      auto text = fs::ReadFile(box_.cfg_path_);
      if (!text || !DecodeConfig(*text) || text->find("sn: SN-SAVE\n") == std::string::npos) {
        ++bad_reads;
      }
    }
  });
  ASSERT_EQ(write(ready[1], "g", 1), 1);
  close(ready[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  command_done = true;
  threads.clear();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(bad_reads, 0) << "a reader saw an empty, cut or foreign file";
  ClientConfig disk = box_.OnDisk();
  EXPECT_EQ(disk.mtu, daemon->ConfigCopy().mtu)
      << "the daemon's record is not the one it saved last";
  std::string last = "v1.s.n.command" + std::to_string(kCommandSaves - 1);
  EXPECT_EQ(disk.ui_password_enc, last);
  EXPECT_EQ(daemon->GetPasswordEnc(), last);
  ASSERT_TRUE(Sandbox::PageSave(*daemon, 1500));
  EXPECT_EQ(box_.OnDisk().ui_password_enc, last);
  EXPECT_EQ(box_.OnDisk().sn, "SN-SAVE");
}

// One settings save on the page for tests/cli/test_crash_saves.py, which kills the process at
// every step of it; skipped in ordinary runs.
TEST(CrashProbe, PageSettingsSave) {
  const char* dir = std::getenv("VORNA_CRASH_SAVE_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by the crash test only";
  Sandbox box(dir);
  auto daemon = box.New();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(Sandbox::PageSave(*daemon, 1420));
}

}  // namespace
}  // namespace vorna::daemon
