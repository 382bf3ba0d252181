/*
 * Tests for loading, saving, updating, watching and validating client.yaml, for choosing the
 * configuration paths, and for reading and writing runtime.json. Each ConfigTest clears the five
 * override variables in SetUp and writes its files under a fresh TempDir. The ScopedEnv guards in
 * env_ put the caller's environment back when they go. Tests that move the system directory, the
 * root flag or the executable path through the ForTest hooks reset them at their end, so the next
 * test sees the built-in choice again. RuntimeTest points the configuration directory into the
 * temp dir and pins TZ to UTC, so written timestamps can be compared exactly.
 */
#include "daemon/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/testing/test_util.h"
#include "pkg/base/fs.h"
#include "pkg/official/official.h"

namespace vorna::daemon {
namespace {

using testing::FileMode;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// Built from the token prefix that official hands out, so kToken passes the prefix check in
// Validation whatever that prefix is.
const std::string kPrefix(official::NetworkTokenPrefix());
const std::string kToken = kPrefix + "abcdef0123456789";

// Every test starts with none of the overrides set, whatever the caller's environment holds.
class ConfigTest : public ::testing::Test {
 protected:
  // A nullopt guard removes the variable for the test's lifetime, so a developer's own VORNA_*
  // settings cannot change any result.
  void SetUp() override {
    for (const char* v : {"VORNA_CONFIG", "VORNA_CONFIG_DIR", "VORNA_SERVER_URL",
                          "VORNA_NETWORK_TOKEN", "VORNA_SN"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
  }
  // Each call adds one more guard to env_, so setting a name twice keeps both guards; all of them
  // are released when env_ is cleared or the fixture is destroyed.
  void SetEnv(const char* name, std::string value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  // Returns the full path so a case can load it. EXPECT rather than ASSERT lets the caller still
  // report its own failure when the write fails. Mode 0600 matches what SaveConfig writes.
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ / name;
    EXPECT_TRUE(fs::WriteFile(p, text, 0600));
    return p;
  }

  // Declared before env_, so on destruction the environment is restored first and the directory is
  // removed last.
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A file that does not exist is not an error: the result equals a default ClientConfig, and
// loading does not create the file.
TEST_F(ConfigTest, MissingFileGivesDefaults) {
  auto cfg = LoadConfig(dir_ / "absent.yaml");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(*cfg, ClientConfig{});
  EXPECT_EQ(cfg->api_mode, "official");
  EXPECT_EQ(cfg->mtu, 1380);
  EXPECT_TRUE(cfg->auto_connect);
  EXPECT_EQ(cfg->ui_listen, "0.0.0.0:17890");
  EXPECT_FALSE(cfg->auto_install_service.has_value());
  EXPECT_FALSE(fs::Exists(dir_ / "absent.yaml"));
}

// Each case gives the api_mode and server_url that loading must settle on. The built-in URL, in
// any letter case and with a trailing slash, means official with an empty URL. Any other URL means
// custom with its trailing slashes cut. A mode is matched without regard to case. An unknown mode
// such as hosted falls back to official and drops the URL. An empty mode lets the URL decide.
TEST_F(ConfigTest, LoadNormalisesFields) {
  std::string builtin = official::DefaultServerURL();
  std::string upper = builtin;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string yaml;
    std::string mode, url;
  } cases[] = {
      // Without api_mode the URL decides; the built-in one (any case, trailing "/") is official.
      {"server_url: " + builtin + "\n", "official", ""},
      {"server_url: " + upper + "/\n", "official", ""},
      {"server_url: http://ctl.example:9000//\n", "custom", "http://ctl.example:9000"},
      {"api_mode: Custom\nserver_url: http://ctl.example/\n", "custom", "http://ctl.example"},
      {"api_mode: CUSTOM\n", "custom", ""},
      {"api_mode: hosted\nserver_url: http://ctl.example\n", "official", ""},
      {"api_mode: ''\nserver_url: http://ctl.example\n", "custom", "http://ctl.example"},
      {"mtu: 1380\n", "official", ""},
  };
  // Every case rewrites the same c.yaml, so no state carries over from one case to the next except
  // through LoadConfig itself.
  for (const auto& c : cases) {
    auto cfg = LoadConfig(Write("c.yaml", c.yaml));
    ASSERT_TRUE(cfg) << c.yaml << cfg.error().text();
    EXPECT_EQ(cfg->api_mode, c.mode) << c.yaml;
    EXPECT_EQ(cfg->server_url, c.url) << c.yaml;
  }
}

TEST_F(ConfigTest, LoadValuesAndFallbacks) {
  struct Case {
    std::string yaml;
    std::function<void(const ClientConfig&)> check;
  } cases[] = {
      {"mtu: 0\n", [](auto& c) { EXPECT_EQ(c.mtu, 1380); }},
      {"mtu: -20\n", [](auto& c) { EXPECT_EQ(c.mtu, 1380); }},
      {"mtu: 1280\n", [](auto& c) { EXPECT_EQ(c.mtu, 1280); }},
      {"ui_listen: '   '\n", [](auto& c) { EXPECT_EQ(c.ui_listen, "0.0.0.0:17890"); }},
      {"ui_listen: off\n", [](auto& c) { EXPECT_EQ(c.ui_listen, "off"); }},
      {"network_token: '  " + kToken + " '\n", [](auto& c) { EXPECT_EQ(c.network_token, kToken); }},
      {"auto_connect: false\ninstall_deps: true\n",
       [](auto& c) {
         EXPECT_FALSE(c.auto_connect);
         EXPECT_TRUE(c.install_deps);
       }},
      {"auto_install_service: false\n",
       [](auto& c) { EXPECT_EQ(c.auto_install_service, std::optional<bool>(false)); }},
      {"auto_install_service: true\n",
       [](auto& c) { EXPECT_EQ(c.auto_install_service, std::optional<bool>(true)); }},
      {"sn: 12345\nui_password_enc: v1.a.b.c\n",
       [](auto& c) {
         EXPECT_EQ(c.sn, "12345");
         EXPECT_EQ(c.ui_password_enc, "v1.a.b.c");
       }},
      {"colour: blue\nnested: {a: [1, 2]}\nmtu: 1400\n", [](auto& c) { EXPECT_EQ(c.mtu, 1400); }},
  };
  for (const auto& c : cases) {
    auto cfg = LoadConfig(Write("c.yaml", c.yaml));
    ASSERT_TRUE(cfg) << c.yaml << cfg.error().text();
    // Labels any failure inside check with the YAML that caused it, since the lambdas have no
    // access to c.yaml.
    SCOPED_TRACE(c.yaml);
    c.check(*cfg);
  }
}

// Each text must fail to load, with an error that starts with the fixed prefix and carries some
// detail after it, and must leave the file byte for byte as written. An empty file is an error
// here, not defaults, unlike a missing one.
TEST_F(ConfigTest, BadFilesFailWithoutBeingTouched) {
  const char* cases[] = {
      "",           // cut to nothing by a crash mid-write
      " \n\n\t\n",  // blank
      "mtu: abc\n",
      "mtu: 1380.5\n",
      "mtu: [1380]\n",
      "auto_connect: maybe\n",
      "sn: {a: 1}\n",
      "network_token: [x, y]\n",
      "api_mode: official\n  server_url: : :\n",
      "mtu: [1380\n",
      "- a\n- b\n",
      "just some text\n",
      "\"unterminated\n",
      "sn: caf\xc3\n",               // cut-short UTF-8 sequence
      "mtu: 1\nsn: \xed\xa0\x80\n",  // a surrogate is not UTF-8 either
      "sn: \"a\\_b\"\n",             // an escape the parser turns into a lone byte
  };
  for (const char* text : cases) {
    std::string p = Write("bad.yaml", text);
    auto cfg = LoadConfig(p);
    ASSERT_FALSE(cfg) << text;
    EXPECT_THAT(cfg.error().text(), StartsWith("解析配置失败: ")) << text;
    EXPECT_GT(cfg.error().text().size(), std::string("解析配置失败: ").size()) << text;
    EXPECT_EQ(*fs::ReadFile(p), text);
  }
  // The detail names the offending key and the line where the bad value sits.
  auto cfg = LoadConfig(Write("bad.yaml", "mtu: abc\n"));
  EXPECT_THAT(cfg.error().text(), HasSubstr("mtu"));
  EXPECT_THAT(cfg.error().text(), HasSubstr("line 1"));
  cfg = LoadConfig(Write("bad.yaml", "mtu: 1\nsn: ab\xff\n"));
  EXPECT_EQ(cfg.error().text(), "解析配置失败: yaml: line 2, column 7: invalid UTF-8");
}

// A path that exists but cannot be read as a file must fail rather than quietly give defaults,
// which a later save would then write back.
TEST_F(ConfigTest, UnreadableFileIsAnErrorNotDefaults) {
  ASSERT_TRUE(fs::MkdirAll(dir_ / "client.yaml", 0755));
  auto cfg = LoadConfig(dir_ / "client.yaml");
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().text(), HasSubstr("is a directory"));
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  std::string p = Write("c.yaml", "server_url: ''\nnetwork_token: old\nsn: file-sn\n");
  SetEnv("VORNA_SERVER_URL", "  http://ctl.example:9000/// ");
  SetEnv("VORNA_NETWORK_TOKEN", " " + kToken + "\n");
  SetEnv("VORNA_SN", "env-sn");
  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->api_mode, "custom");
  EXPECT_EQ(cfg->server_url, "http://ctl.example:9000");
  EXPECT_EQ(cfg->network_token, kToken);
  EXPECT_EQ(cfg->sn, "env-sn");
  // Only memory changed.
  EXPECT_EQ(*fs::ReadFile(p), "server_url: ''\nnetwork_token: old\nsn: file-sn\n");
}

// Values that are empty or only whitespace after trimming leave the file's values in place.
TEST_F(ConfigTest, BlankEnvironmentValuesCountAsUnset) {
  std::string p = Write("c.yaml", "api_mode: official\nnetwork_token: old\nsn: file-sn\n");
  SetEnv("VORNA_SERVER_URL", "  ");
  SetEnv("VORNA_NETWORK_TOKEN", "");
  SetEnv("VORNA_SN", "\t");
  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->api_mode, "official");
  EXPECT_EQ(cfg->network_token, "old");
  EXPECT_EQ(cfg->sn, "file-sn");
}

// The expected text fixes the key order. The empty server_url is written quoted. The optional
// ui_password_enc and auto_install_service do not appear while unset. The parents a and a/b are
// created as needed.
TEST_F(ConfigTest, SaveWritesKeysInOrderAndOmitsUnset) {
  ClientConfig cfg;
  cfg.network_token = kToken;
  cfg.sn = "linux-HOST0123";
  std::string p = dir_ / "a/b/client.yaml";
  ASSERT_TRUE(SaveConfig(p, cfg));
  EXPECT_EQ(*fs::ReadFile(p),
            "api_mode: official\n"
            "server_url: \"\"\n"
            "network_token: " +
                kToken +
                "\n"
                "mtu: 1380\n"
                "auto_connect: true\n"
                "sn: linux-HOST0123\n"
                "install_deps: false\n"
                "ui_listen: 0.0.0.0:17890\n");
  EXPECT_EQ(FileMode(p), 0600u);
  EXPECT_EQ(FileMode(dir_ / "a"), 0755u);

  // Once set, the two optional keys come after ui_listen, in this order.
  cfg.ui_password_enc = "v1.salt.nonce.ct";
  cfg.auto_install_service = false;
  ASSERT_TRUE(SaveConfig(p, cfg));
  std::string text = *fs::ReadFile(p);
  EXPECT_THAT(text, ::testing::EndsWith("ui_listen: 0.0.0.0:17890\n"
                                        "ui_password_enc: v1.salt.nonce.ct\n"
                                        "auto_install_service: false\n"));
}

// Saving over a file that already exists keeps its 0640 mode instead of forcing 0600.
TEST_F(ConfigTest, SaveKeepsModeOfExistingFile) {
  std::string p = Write("client.yaml", "mtu: 1400\n");
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(SaveConfig(p, ClientConfig{}));
  EXPECT_EQ(FileMode(p), 0640u);
}

// Each text is one YAML would otherwise read as a boolean, a null, a number, a mapping, a comment,
// a list or a quoted scalar, or one that has leading, trailing or embedded spaces, newlines or
// multibyte characters. Each must come back as the same string after a save and a load. server_url
// is compared with what PersistServerURL keeps for custom mode, not with the raw input.
TEST_F(ConfigTest, SaveAndLoadRoundTripAwkwardTexts) {
  const char* texts[] = {"true",  "null",   "~",           "123",          "a: b",     "#hash",
                         " lead", "trail ", "多字节 文本", "line1\nline2", "'quoted'", "\"dq\"",
                         "[x]",   "-"};
  for (const char* t : texts) {
    ClientConfig cfg;
    cfg.api_mode = "custom";
    cfg.server_url = std::string("http://x/") + t;
    cfg.sn = t;
    cfg.ui_password_enc = t;
    cfg.ui_listen = "127.0.0.1:1";
    std::string p = dir_ / "rt.yaml";
    ASSERT_TRUE(SaveConfig(p, cfg));
    auto back = LoadConfig(p);
    ASSERT_TRUE(back) << t << ": " << back.error().text();
    EXPECT_EQ(back->sn, t);
    EXPECT_EQ(back->ui_password_enc, t);
    EXPECT_EQ(back->server_url, official::PersistServerURL("custom", cfg.server_url)) << t;
  }
}

// The parent path runs through a regular file, so creating the directories fails and the save must
// report it.
TEST_F(ConfigTest, SaveFailsWhenParentCannotBeMade) {
  std::string blocker = Write("file", "x");
  auto s = SaveConfig(blocker + "/sub/client.yaml", ClientConfig{});
  EXPECT_FALSE(s);
}

// A save of some fields starts from the file as it is now: the fields it did not change keep what
// the file holds, a missing file starts from the caller's record, and a file that does not load
// is never written over.
TEST_F(ConfigTest, UpdateChangesOnlyItsFieldsOfTheFileAsItIsNow) {
  // The in-memory record deliberately differs from the file, so each check shows which side a
  // field came from.
  ClientConfig mem;
  mem.sn = "SN-MEMORY";
  mem.ui_password_enc = "v1.memory.old.copy";
  auto mtu1400 = [](ClientConfig& c) { c.mtu = 1400; };

  std::string p = Write("client.yaml", "sn: SN-DISK\nmtu: 1300\nui_password_enc: v1.a.b.c\n");
  // Only mtu changes. sn and ui_password_enc keep the file's values, not those of mem, and the
  // returned record equals what a fresh load reads.
  auto rec = UpdateConfig(p, mem, mtu1400);
  ASSERT_TRUE(rec) << rec.error().text();
  auto disk = LoadConfig(p);
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, *rec);
  EXPECT_EQ(disk->mtu, 1400);
  EXPECT_EQ(disk->sn, "SN-DISK");
  EXPECT_EQ(disk->ui_password_enc, "v1.a.b.c");

  // With no file, the update starts from mem and creates the new/ directory, so sn comes from
  // memory.
  std::string missing = dir_ / "new/client.yaml";
  ASSERT_TRUE(UpdateConfig(missing, mem, mtu1400));
  EXPECT_EQ(LoadConfig(missing)->sn, "SN-MEMORY");
  EXPECT_EQ(LoadConfig(missing)->mtu, 1400);

  // The overrides count as part of the record, so a save writes them into the file.
  SetEnv("VORNA_NETWORK_TOKEN", kToken);
  ASSERT_TRUE(UpdateConfig(p, mem, mtu1400));
  EXPECT_THAT(*fs::ReadFile(p), HasSubstr("network_token: " + kToken + "\n"));

  // An empty file, a bad value and a top-level list all make the update fail with the LoadConfig
  // error prefix, and the file is left as it was.
  for (const char* text : {"", "mtu: abc\n", "- a\n- b\n"}) {
    std::string bad = Write("bad.yaml", text);
    auto r = UpdateConfig(bad, mem, mtu1400);
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error().text(), StartsWith("解析配置失败: ")) << text;
    EXPECT_EQ(*fs::ReadFile(bad), text);
  }
}

// client.yaml may be a link into a managed directory: saves replace the file it names, the link
// stays, and the lock file lives beside the real file.
TEST_F(ConfigTest, SavesThroughASymbolicLinkKeepTheLink) {
  ASSERT_TRUE(fs::MkdirAll(dir_ / "managed", 0700));
  ASSERT_TRUE(fs::MkdirAll(dir_ / "conf", 0700));
  std::string target = Write("managed/client.yaml", "sn: SN-1\n");
  std::string link = dir_ / "conf/client.yaml";
  // The link target is relative, so it resolves from conf/ into managed/.
  ASSERT_EQ(symlink("../managed/client.yaml", link.c_str()), 0);

  // Both the field update and the whole-record save go through the link.
  ASSERT_TRUE(UpdateConfig(link, ClientConfig{}, [](ClientConfig& c) { c.mtu = 1400; }));
  ClientConfig whole = *LoadConfig(link);
  whole.ui_password_enc = "v1.x.y.z";
  ASSERT_TRUE(SaveConfig(link, whole));

  struct stat st {};
  // lstat looks at the link itself, so this shows the link was not replaced by a regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  auto saved = LoadConfig(target);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sn, "SN-1");
  EXPECT_EQ(saved->mtu, 1400);
  EXPECT_EQ(saved->ui_password_enc, "v1.x.y.z");
  EXPECT_EQ(FileMode(target), 0600u);
  // The lock file is created beside the real file in managed/ and never beside the link.
  EXPECT_TRUE(fs::Exists(dir_ / "managed/client.yaml.lock"));
  EXPECT_FALSE(fs::Exists(dir_ / "conf/client.yaml.lock"));
}

// The daemon notices each write of the file by anyone, once, and ignores a file that does not load.
TEST_F(ConfigTest, WatchReportsEachChangeOfTheFileOnce) {
  std::string p = Write("client.yaml", "ui_password_enc: v1.a.a.a\n");
  ConfigFileWatch watch;
  std::vector<std::string> seen;
  auto refresh = [&] {
    watch.Refresh(p, [&](const ClientConfig& c) { seen.push_back(c.ui_password_enc); });
  };
  // The first refresh reports the file as it is. The second finds nothing changed and reports
  // nothing.
  refresh();
  refresh();
  ASSERT_TRUE(UpdateConfig(p, {}, [](ClientConfig& c) { c.ui_password_enc = "v1.b.b.b"; }));
  refresh();
  refresh();
  // A file that does not parse is not reported, and neither is the removal that follows.
  ASSERT_TRUE(fs::ReplaceFile(p, "mtu: [broken\n", 0600));
  refresh();
  ASSERT_TRUE(fs::Remove(p));
  refresh();
  // The same length as before, written a moment later: still a change.
  ASSERT_TRUE(fs::ReplaceFile(p, "ui_password_enc: v1.c.c.c\n", 0600));
  refresh();
  // Exactly three reports: the first read, the update, and the rewrite after the removal.
  EXPECT_THAT(seen, ::testing::ElementsAre("v1.a.a.a", "v1.b.b.b", "v1.c.c.c"));
}

// Each case runs both checks. ValidatePartial passes an empty or blank token and rejects only a
// token that is present but malformed. ValidateConfig also needs a token and, in custom mode, a
// URL, and it reports a malformed token with a different text than the partial check does.
TEST_F(ConfigTest, Validation) {
  struct Case {
    std::string mode, url, token;
    std::string partial;  // "" = passes
    std::string full;     // "" = passes
  } cases[] = {
      {"official", "", kToken, "", ""},
      {"official", "", "", "", "未配置组网 Token，请先在设置中申请或填写"},
      {"official", "", "   ", "", "未配置组网 Token，请先在设置中申请或填写"},
      {"custom", "  ", kToken, "", "自建 API 请填写管控地址"},
      {"custom", "http://ctl.example", kToken, "", ""},
      {"official", "", "bogus-token-value", "network_token 格式无效：应以 " + kPrefix + " 开头",
       "组网配置未就绪"},
      // A control character could split the request header the token goes into.
      {"official", "", kToken + "\r\nX-Evil: 1", "network_token 格式无效：含控制字符",
       "network_token 格式无效：含控制字符"},
      // A blank custom URL is named before the bad token.
      {"custom", "", "bogus", "network_token 格式无效：应以 " + kPrefix + " 开头",
       "自建 API 请填写管控地址"},
  };
  for (const auto& c : cases) {
    ClientConfig cfg;
    cfg.api_mode = c.mode;
    cfg.server_url = c.url;
    cfg.network_token = c.token;
    auto p = ValidatePartial(cfg);
    auto f = ValidateConfig(cfg);
    // An empty expected string stands for success, so a passing check is compared as "".
    EXPECT_EQ(p ? "" : p.error().text(), c.partial) << c.mode << "|" << c.url << "|" << c.token;
    EXPECT_EQ(f ? "" : f.error().text(), c.full) << c.mode << "|" << c.url << "|" << c.token;
  }
}

// Not root. The paths beside the executable are used until the system directory exists. The
// directory then moves to it at once, while the config file moves only once the file itself exists
// there. Trimmed environment overrides beat both. With blank overrides and no known executable,
// both fall back to relative paths.
TEST_F(ConfigTest, PathsFollowTheirPreferenceOrder) {
  std::string sys = dir_ / "etc-vorna";
  SetSystemConfigDirForTest(sys);
  SetRunsAsRootForTest(false);
  fs::SetExecutablePathForTest(dir_ / "bin/vorna-client-linux");

  EXPECT_EQ(DefaultConfigPath(), dir_ / "bin/client.yaml");
  EXPECT_EQ(ConfigDir(), dir_ / "bin/vorna-data");

  ASSERT_TRUE(fs::MkdirAll(sys, 0755));
  EXPECT_EQ(ConfigDir(), sys);
  EXPECT_EQ(DefaultConfigPath(), dir_ / "bin/client.yaml");  // the file itself must exist
  ASSERT_TRUE(fs::WriteFile(sys + "/client.yaml", "", 0600));
  EXPECT_EQ(DefaultConfigPath(), sys + "/client.yaml");

  SetEnv("VORNA_CONFIG", "  /x/my.yaml ");
  SetEnv("VORNA_CONFIG_DIR", " /x/state\n");
  EXPECT_EQ(DefaultConfigPath(), "/x/my.yaml");
  EXPECT_EQ(ConfigDir(), "/x/state");

  SetEnv("VORNA_CONFIG", " ");
  SetEnv("VORNA_CONFIG_DIR", "");
  ASSERT_TRUE(fs::Remove(sys + "/client.yaml"));
  ASSERT_TRUE(fs::Remove(sys));
  fs::SetExecutablePathForTest(std::nullopt);
  EXPECT_EQ(DefaultConfigPath(), "client.yaml");
  EXPECT_EQ(ConfigDir(), "./vorna-data");

  // Put the three hooks back so later tests see the real executable, system directory and user.
  fs::ResetExecutablePathForTest();
  SetSystemConfigDirForTest("");
  SetRunsAsRootForTest(std::nullopt);
}

// Root with no system directory yet: the package's program lives in /usr/sbin, so the host is set
// up in the system directory, which the service reads and a purge removes; what an earlier root
// command already wrote beside the program stays in use.
TEST_F(ConfigTest, RootWithoutTheSystemDirectoryUsesItUnlessSetUpBesideTheProgram) {
  // Each case clears bin, then creates at most one thing beside the program before asking for the
  // two paths.
  std::string sys = dir_ / "etc-vorna";
  std::string bin = dir_ / "bin";
  SetSystemConfigDirForTest(sys);
  SetRunsAsRootForTest(true);
  fs::SetExecutablePathForTest(bin + "/vorna-client-linux");
  struct Case {
    const char* beside;  // what exists beside the program
    bool system_dir;     // whether both paths go to the system directory
  } cases[] = {{"", true}, {"client.yaml", false}, {"vorna-data", false}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(bin);
    ASSERT_TRUE(fs::MkdirAll(bin, 0755));
    if (std::string_view(c.beside) == "client.yaml") {
      ASSERT_TRUE(fs::WriteFile(bin + "/client.yaml", "", 0600));
    } else if (*c.beside != '\0') {
      ASSERT_TRUE(fs::MkdirAll(bin + "/" + c.beside, 0700));
    }
    EXPECT_EQ(DefaultConfigPath(), c.system_dir ? sys + "/client.yaml" : bin + "/client.yaml")
        << c.beside;
    EXPECT_EQ(ConfigDir(), c.system_dir ? sys : bin + "/vorna-data") << c.beside;
  }
  // Asking for the paths must not create the system directory, even when root is told to use it.
  EXPECT_FALSE(fs::Exists(sys));  // only named, never made by asking
  fs::ResetExecutablePathForTest();
  SetSystemConfigDirForTest("");
  SetRunsAsRootForTest(std::nullopt);
}

class RuntimeTest : public ConfigTest {
 protected:
  // tzset makes the new TZ take effect, so times written in local time come out as UTC.
  void SetUp() override {
    ConfigTest::SetUp();
    SetEnv("VORNA_CONFIG_DIR", dir_ / "state");
    SetEnv("TZ", "UTC");
    tzset();
  }
  // env_ is cleared before the second tzset, so the restored TZ is what the zone is reset to; the
  // destructor would restore it only after this call.
  void TearDown() override {
    env_.clear();
    tzset();
  }
};

// A missing file, an empty or unparsable one, and JSON that is not an object all read as the
// default RuntimeState.
TEST_F(RuntimeTest, MissingOrBrokenFileReadsAsNotConnected) {
  EXPECT_EQ(loadRuntime(), RuntimeState{});
  ASSERT_TRUE(fs::MkdirAll(dir_ / "state", 0700));
  for (const char* text : {"", "{not json", "[1,2]", "\"x\""}) {
    ASSERT_TRUE(fs::WriteFile(dir_ / "state/runtime.json", text, 0600));
    EXPECT_EQ(loadRuntime(), RuntimeState{}) << text;
  }
  // Fields of the wrong type are skipped, the rest is kept.
  ASSERT_TRUE(fs::WriteFile(dir_ / "state/runtime.json",
                            R"({"connected": "yes", "assigned_ip": "10.9.0.7", "sn": 5})", 0600));
  // connected holds a string and sn a number, so both keep their defaults, while assigned_ip is
  // kept.
  RuntimeState st = loadRuntime();
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.assigned_ip, "10.9.0.7");
  EXPECT_EQ(st.sn, "");
}

// The updated_at passed in is ignored and replaced with the clock's time in RFC 3339 form with Z.
// The output is indented by two spaces, follows a fixed key order and has no final newline. The
// file is 0600 and its directory 0700.
TEST_F(RuntimeTest, SaveWritesIndentedOrderedJSON) {
  FakeClock clock(FromUnixSeconds(1773479101));  // 2026-03-14 09:05:01 UTC
  saveRuntime({.connected = true,
               .assigned_ip = "10.9.0.7",
               .public_key = "PUB=",
               .sn = "linux-X",
               .server_url = "",
               .derp_active = "relay.example:443",
               .traffic_mode = "P2P",
               .updated_at = "ignored"},
              clock);
  std::string path = dir_ / "state/runtime.json";
  EXPECT_EQ(*fs::ReadFile(path),
            "{\n"
            "  \"connected\": true,\n"
            "  \"assigned_ip\": \"10.9.0.7\",\n"
            "  \"public_key\": \"PUB=\",\n"
            "  \"sn\": \"linux-X\",\n"
            "  \"server_url\": \"\",\n"
            "  \"derp_active\": \"relay.example:443\",\n"
            "  \"traffic_mode\": \"P2P\",\n"
            "  \"updated_at\": \"2026-03-14T09:05:01Z\"\n"
            "}");
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(FileMode(dir_ / "state"), 0700u);
  RuntimeState back = loadRuntime();
  EXPECT_TRUE(back.connected);
  EXPECT_EQ(back.updated_at, "2026-03-14T09:05:01Z");

  // Empty derp_active and traffic_mode are left out of the file entirely, unlike server_url in the
  // first save, and the assigned_ip the earlier save wrote is not kept.
  saveRuntime({.connected = false, .public_key = "PUB=", .sn = "linux-X"}, clock);
  std::string text = *fs::ReadFile(path);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("derp_active")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("traffic_mode")));
  EXPECT_EQ(loadRuntime().assigned_ip, "");
}

TEST_F(RuntimeTest, UnwritableDirectoryIsSilentAndBadUTF8IsKeptOut) {
  std::string blocker = dir_ / "blocker";
  ASSERT_TRUE(fs::WriteFile(blocker, "x", 0600));
  {
    // The configuration directory sits under a regular file, so the save cannot create it. The
    // guard restores the earlier value at the closing brace.
    ScopedEnv dir("VORNA_CONFIG_DIR", blocker + "/state");
    saveRuntime({.connected = true});  // must neither throw nor create anything
    EXPECT_FALSE(fs::Exists(blocker + "/state"));
  }
  // A value that is not valid UTF-8 must still produce a file that loads: the other fields
  // survive, and the text keeps at least its valid start.
  saveRuntime({.connected = true, .traffic_mode = std::string("bad \xff byte")});
  RuntimeState st = loadRuntime();
  EXPECT_TRUE(st.connected);
  EXPECT_THAT(st.traffic_mode, StartsWith("bad "));
}

}  // namespace
}  // namespace vorna::daemon
