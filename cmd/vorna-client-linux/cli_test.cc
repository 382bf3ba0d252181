/*
 * Tests the command table in-process through Dispatch, and the whole process through RunMain for a
 * fresh host. The fixture points the configuration file, configuration directory and serial number
 * at a temporary directory, unsets the server overrides and routes host commands to a fake runner.
 * Run sends printed output into out_ and err_ and answers read_secret from stdin_. The tests cover
 * where a sealed password lands and that it appears in neither the configuration file nor the log,
 * refusal of short passwords, the status lines and the runtime state after disconnect.
 */
#include "cmd/vorna-client-linux/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "daemon/config/config.h"
#include "daemon/testing/test_util.h"
#include "pkg/appdata/appdata.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/webadmin/password.h"

namespace vorna::daemon {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using testing::TempDir;

// The command table in-process (the built executable has its own test for texts and statuses).
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Server URL and token overrides from the environment running the tests would otherwise
    // replace what the test configuration says.
    for (const char* v : {"VORNA_SERVER_URL", "VORNA_NETWORK_TOKEN"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    env_.push_back(std::make_unique<ScopedEnv>("VORNA_CONFIG", cfg_path_));
    env_.push_back(std::make_unique<ScopedEnv>("VORNA_CONFIG_DIR", dir_ / "conf"));
    env_.push_back(std::make_unique<ScopedEnv>("VORNA_SN", "SN-TEST"));
    fs::SetExecutablePathForTest(dir_ / "vorna-client-linux");
    appdata::ResetForTest();
    // CommandEnv reads this hook for every short command, so host commands reach exec_; TearDown
    // puts nullptr back so later tests get the real runner.
    SetCommandExecForTest(&exec_);
  }
  void TearDown() override {
    SetCommandExecForTest(nullptr);
    fs::ResetExecutablePathForTest();
    appdata::ResetForTest();
  }
  int Run(std::vector<std::string> args) {
    // Output is cleared per call so each check sees one command's text, but prompts_ is never
    // cleared: it gathers prompts across calls, which the read_secret test counts on.
    out_.clear();
    err_.clear();
    CommandIO io{.out = [this](std::string_view s) { out_ += s; },
                 .err = [this](std::string_view s) { err_ += s; },
                 .read_secret = [this](std::string_view prompt) -> std::optional<std::string> {
                   prompts_.emplace_back(prompt);
                   return stdin_;
                 }};
    return Dispatch(args, io);
  }

  TempDir dir_;
  FakeExecRunner exec_;
  // Built from dir_, which is declared earlier and so is already constructed when this initializer
  // runs.
  std::string cfg_path_ = dir_ / "conf/client.yaml";
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string out_, err_;
  std::optional<std::string> stdin_;  // what read_secret gives; nullopt: end of input
  std::vector<std::string> prompts_;
};

// The whole process on a host with no configuration: asking for the usage text or the status
// leaves nothing behind, neither a configuration, keys, a serial number nor a log.
TEST_F(DispatchTest, ShortCommandsOnAFreshHostWriteNoFile) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"help"},
                                             {"--help"},
                                             {"-h"},
                                             {"version"},
                                             {"no-such-command", "x"},
                                             {"status"},
                                             {"status", "--json"}}) {
    ScopedEnv no_sn("VORNA_SN", std::nullopt);  // a serial number would be made and kept
    std::vector<char*> argv{const_cast<char*>("vorna-client-linux")};
    for (auto& a : args) argv.push_back(a.data());
    // RunMain rather than Run, because only RunMain sets up the log and clears update residues;
    // words outside its command list, and status without a configuration file, skip the log setup.
    RunMain(int(argv.size()), argv.data());
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << args[0];
  }
}

TEST_F(DispatchTest, PasswdSealsIntoTheConfigurationAndNeverShowsThePassword) {
  const std::string pw = "s3cret-Passw0rd";
  log::Capture cap;
  // The spaces around the password are part of the argument; the check below expects the stored
  // password to be the bare pw.
  ASSERT_EQ(Run({"passwd", "  " + pw + " "}), 0);
  EXPECT_EQ(out_, "已写入管理密码密文到 " + cfg_path_ + "（字段 ui_password_enc）\n");
  EXPECT_EQ(err_, "");

  auto cfg = LoadConfig(cfg_path_);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(webadmin::HasPassword(cfg->ui_password_enc));
  auto label = webadmin::LoadOrCreateKeyLabel(dir_ / "conf");
  ASSERT_TRUE(label);
  EXPECT_TRUE(webadmin::VerifyPassword(pw, cfg->ui_password_enc, *label));
  EXPECT_THAT(*fs::ReadFile(cfg_path_), Not(HasSubstr(pw)));
  for (const auto& line : cap.Lines()) EXPECT_THAT(line, Not(HasSubstr(pw)));

  // The other spelling overwrites it.
  ASSERT_EQ(Run({"set-ui-password", "another-one"}), 0);
  cfg = LoadConfig(cfg_path_);
  EXPECT_TRUE(webadmin::VerifyPassword("another-one", cfg->ui_password_enc, *label));
  EXPECT_FALSE(webadmin::VerifyPassword(pw, cfg->ui_password_enc, *label));
}

TEST_F(DispatchTest, PasswdWithoutArgumentReadsTheSecretInput) {
  log::Capture cap;
  // stdin_ is nullopt, so read_secret yields nullopt and the command fails with the usage text,
  // which Dispatch logs with [ERROR]; the prompt is still recorded.
  EXPECT_EQ(Run({"passwd"}), 1);  // end of input at once: the usage error as before
  EXPECT_THAT(cap.Lines(),
              ::testing::Contains("[ERROR] 用法: vorna-client-linux set-ui-password <新密码>"));
  stdin_ = " from-standard-input ";
  ASSERT_EQ(Run({"set-ui-password"}), 0);
  EXPECT_THAT(prompts_, ::testing::ElementsAre("新密码: ", "新密码: "));
  auto cfg = LoadConfig(cfg_path_);
  ASSERT_TRUE(cfg);
  auto label = webadmin::LoadOrCreateKeyLabel(dir_ / "conf");
  ASSERT_TRUE(label);
  EXPECT_TRUE(webadmin::VerifyPassword("from-standard-input", cfg->ui_password_enc, *label));
  // The argument wins and standard input is left alone.
  ASSERT_EQ(Run({"passwd", "from-the-argument"}), 0);
  // With an argument read_secret is not called, so the count stays at the two earlier prompts.
  EXPECT_EQ(prompts_.size(), 2u);
}

TEST_F(DispatchTest, PasswdRefusesShortPasswordsAndKeepsTheOldOne) {
  ASSERT_EQ(Run({"passwd", "good-password"}), 0);
  std::string before = *fs::ReadFile(cfg_path_);
  log::Capture cap;
  // Dispatch logs the refusal and returns 1; out_ stays empty because the confirmation line is
  // printed only after the sealed text is stored.
  EXPECT_EQ(Run({"passwd", "short"}), 1);
  EXPECT_THAT(cap.Lines(), ::testing::Contains("[ERROR] 管理密码至少 6 位"));
  EXPECT_EQ(*fs::ReadFile(cfg_path_), before);
  EXPECT_EQ(out_, "");
}

TEST_F(DispatchTest, StatusReportsClientAndPasswordState) {
  ASSERT_EQ(Run({"status"}), 0);
  // The sn line comes from VORNA_SN set in SetUp.
  EXPECT_THAT(out_, ::testing::StartsWith("version: 1.1.122\nsn: SN-TEST\n"));
  EXPECT_THAT(out_, EndsWith("ui_listen: 0.0.0.0:17890\nui_password_set: false\n"));

  ASSERT_EQ(Run({"passwd", "good-password"}), 0);
  ASSERT_EQ(Run({"status"}), 0);
  EXPECT_THAT(out_, EndsWith("ui_password_set: true\n"));
}

TEST_F(DispatchTest, DisconnectWritesTheRuntimeState) {
  // Disconnect builds a full client, not a look-only one, so keys and runtime state are written
  // before MarkUserStopped and Disconnect.
  ASSERT_EQ(Run({"disconnect"}), 0);
  RuntimeState rt = loadRuntime();
  EXPECT_FALSE(rt.connected);
  EXPECT_EQ(rt.sn, "SN-TEST");
  EXPECT_FALSE(rt.public_key.empty());
}

}  // namespace
}  // namespace vorna::daemon
