#include "daemon/config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "pkg/official/official.h"

namespace vorna::daemon {
namespace {

constexpr std::string_view kSystemConfigDir = "/etc/vorna";

std::mutex g_sys_dir_mu;
std::string g_sys_dir_override;
std::optional<bool> g_root_override;

// Orders every save of a configuration file in this process (and the watch's reads with them).
std::mutex g_save_mu;

std::string SystemConfigDir() {
  std::lock_guard lock(g_sys_dir_mu);
  return g_sys_dir_override.empty() ? std::string(kSystemConfigDir) : g_sys_dir_override;
}

// An environment variable trimmed of white space; blank counts as unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(str::TrimSpace(v));
}

// A path beside the executable, or relative to the current directory when that is unknown.
std::string BesideExecutable(std::string_view name) {
  if (auto exe = fs::ExecutablePath()) return fs::Join(fs::Dir(*exe), name);
  return std::string(name);
}

// Decoding errors read like the parser's own ("yaml: line 3, column 6: ...").
Error YAMLError(const YAML::Mark& mark, std::string_view msg) {
  if (mark.is_null()) return Errorf("yaml: {}", msg);
  return Errorf("yaml: line {}, column {}: {}", mark.line + 1, mark.column + 1, msg);
}

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    default:
      return "a scalar";
  }
}

// Each decoder follows the usual YAML mapping rules: a null value resets the field to its zero
// value, a value of the wrong type is an error naming the key.
Status DecodeText(const YAML::Node& v, const std::string& key, std::string& out) {
  if (v.IsNull()) {
    out.clear();
    return Ok();
  }
  if (!v.IsScalar()) {
    return Fail(
        YAMLError(v.Mark(), fmt::format("cannot decode {} into text key {}", KindName(v), key)));
  }
  // Escapes inside quoted scalars can still yield bytes that are not UTF-8.
  if (str::InvalidUTF8At(v.Scalar()) != std::string_view::npos) {
    return Fail(YAMLError(v.Mark(), fmt::format("invalid UTF-8 in text key {}", key)));
  }
  out = v.Scalar();
  return Ok();
}

Status DecodeInt(const YAML::Node& v, const std::string& key, int& out) {
  if (v.IsNull()) {
    out = 0;
    return Ok();
  }
  if (v.IsScalar()) {
    try {
      out = v.as<int>();
      return Ok();
    } catch (const YAML::Exception&) {
    }
  }
  std::string shown = v.IsScalar() ? str::Quote(v.Scalar()) : KindName(v);
  return Fail(YAMLError(v.Mark(), fmt::format("cannot decode {} into integer key {}", shown, key)));
}

Status DecodeBool(const YAML::Node& v, const std::string& key, bool& out) {
  if (v.IsNull()) {
    out = false;
    return Ok();
  }
  if (v.IsScalar()) {
    try {
      out = v.as<bool>();
      return Ok();
    } catch (const YAML::Exception&) {
    }
  }
  std::string shown = v.IsScalar() ? str::Quote(v.Scalar()) : KindName(v);
  return Fail(YAMLError(v.Mark(), fmt::format("cannot decode {} into boolean key {}", shown, key)));
}

Status DecodeOptBool(const YAML::Node& v, const std::string& key, std::optional<bool>& out) {
  if (v.IsNull()) {
    out.reset();
    return Ok();
  }
  bool b = false;
  if (auto s = DecodeBool(v, key, b); !s) return s;
  out = b;
  return Ok();
}

// A list of texts; null or an empty value is an empty list, a single text a list of one.
Status DecodeTextList(const YAML::Node& v, const std::string& key, std::vector<std::string>& out) {
  out.clear();
  if (!v.IsDefined() || v.IsNull()) return Ok();
  if (v.IsScalar()) {
    std::string one;
    if (auto s = DecodeText(v, key, one); !s) return s;
    if (!one.empty()) out.push_back(one);
    return Ok();
  }
  if (!v.IsSequence()) {
    return Fail(YAMLError(v.Mark(), fmt::format("cannot decode {} into a list of texts for {}",
                                                KindName(v), key)));
  }
  for (const auto& item : v) {
    std::string one;
    if (auto s = DecodeText(item, key, one); !s) return s;
    out.push_back(one);
  }
  return Ok();
}

// Decodes the document over `cfg`. An absent api_mode is decided from server_url (blank), so an
// older file that names a self-hosted server keeps it.
Status DecodeYAML(std::string_view text, ClientConfig& cfg) {
  // A YAML stream is Unicode text; bytes that are not would not survive a save.
  if (size_t bad = str::InvalidUTF8At(text); bad != std::string_view::npos) {
    std::string_view before = text.substr(0, bad);
    size_t line = size_t(std::count(before.begin(), before.end(), '\n'));
    size_t nl = before.rfind('\n');
    size_t col = nl == std::string_view::npos ? bad : bad - nl - 1;
    return Failf("yaml: line {}, column {}: invalid UTF-8", line + 1, col + 1);
  }
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(YAMLError(e.mark, e.msg));
  }
  if (!root.IsDefined() || root.IsNull()) return Ok();
  if (!root.IsMap()) {
    return Fail(YAMLError(root.Mark(),
                          fmt::format("cannot decode {} into the configuration", KindName(root))));
  }
  bool saw_mode = false;
  try {
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;  // unknown keys are ignored
      const std::string key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      Status s = Ok();
      if (key == "api_mode") {
        saw_mode = true;
        s = DecodeText(v, key, cfg.api_mode);
      } else if (key == "server_url") {
        s = DecodeText(v, key, cfg.server_url);
      } else if (key == "network_token") {
        s = DecodeText(v, key, cfg.network_token);
      } else if (key == "mtu") {
        s = DecodeInt(v, key, cfg.mtu);
      } else if (key == "auto_connect") {
        s = DecodeBool(v, key, cfg.auto_connect);
      } else if (key == "sn") {
        s = DecodeText(v, key, cfg.sn);
      } else if (key == "install_deps") {
        s = DecodeBool(v, key, cfg.install_deps);
      } else if (key == "ui_listen") {
        s = DecodeText(v, key, cfg.ui_listen);
      } else if (key == "ui_password_enc") {
        s = DecodeText(v, key, cfg.ui_password_enc);
      } else if (key == "auto_install_service") {
        s = DecodeOptBool(v, key, cfg.auto_install_service);
      } else if (key == "metrics_listen") {
        s = DecodeText(v, key, cfg.metrics_listen);
      } else if (key == "ui_allowed_hosts") {
        s = DecodeTextList(v, key, cfg.ui_allowed_hosts);
      }
      if (!s) return s;
    }
  } catch (const YAML::Exception& e) {
    return Fail(YAMLError(e.mark, e.msg));
  }
  if (!saw_mode) cfg.api_mode.clear();
  return Ok();
}

}  // namespace

void SetSystemConfigDirForTest(std::string dir) {
  std::lock_guard lock(g_sys_dir_mu);
  g_sys_dir_override = std::move(dir);
}

void SetRunsAsRootForTest(std::optional<bool> root) {
  std::lock_guard lock(g_sys_dir_mu);
  g_root_override = root;
}

namespace {

bool RunsAsRoot() {
  {
    std::lock_guard lock(g_sys_dir_mu);
    if (g_root_override) return *g_root_override;
  }
  return geteuid() == 0;
}

// Whether a root command with no system directory yet sets the host up there rather than beside
// the program: the program's folder is /usr/sbin for the package, where settings, keys and logs
// have no place, and the service it installs later would create /etc/vorna and read that instead.
// Files a root command already left beside the program are kept in use, so nothing is lost.
bool RootGoesToSystemDir(const std::string& beside_config, const std::string& beside_dir) {
  if (!RunsAsRoot()) return false;
  return !fs::Exists(beside_config) && !fs::Exists(beside_dir);
}

std::string BesideDataDir() {
  if (auto exe = fs::ExecutablePath()) return fs::Join(fs::Dir(*exe), "vorna-data");
  return "./vorna-data";
}

}  // namespace

std::string DefaultConfigPath() {
  if (std::string v = Env("VORNA_CONFIG"); !v.empty()) return v;
  std::string sys = fs::Join(SystemConfigDir(), "client.yaml");
  if (fs::Exists(sys)) return sys;
  std::string beside = BesideExecutable("client.yaml");
  if (RootGoesToSystemDir(beside, BesideDataDir())) return sys;
  return beside;
}

std::string ConfigDir() {
  if (std::string v = Env("VORNA_CONFIG_DIR"); !v.empty()) return v;
  std::string sys = SystemConfigDir();
  if (fs::Exists(sys)) return sys;
  std::string beside = BesideDataDir();
  if (RootGoesToSystemDir(BesideExecutable("client.yaml"), beside)) return sys;
  return beside;
}

Result<ClientConfig> DecodeConfig(std::string_view text) {
  ClientConfig cfg;
  if (auto s = DecodeYAML(text, cfg); !s) return Fail(s.error());
  return cfg;
}

void FinishConfig(ClientConfig& cfg) {
  NormalizeAPIFields(cfg);
  if (cfg.mtu < 1) cfg.mtu = kDefaultMTU;
  if (str::TrimSpace(cfg.ui_listen).empty()) cfg.ui_listen = kDefaultUIListen;
}

Result<ClientConfig> LoadConfig(const std::string& path) {
  ClientConfig cfg;
  auto data = fs::ReadFile(path);
  if (data) {
    // A file that is there but blank was cut by a crash or emptied by hand: loading it as
    // defaults would let the next save write over the network token and the admin password.
    if (str::TrimSpace(*data).empty()) return Failf("解析配置失败: 配置文件为空");
    auto decoded = DecodeConfig(*data);
    if (!decoded) return Fail(Wrapf(decoded.error(), "解析配置失败: {}", decoded.error()));
    cfg = std::move(*decoded);
  } else {
    const int* err = data.error().Find<int>();
    if (err == nullptr || *err != ENOENT) return Fail(data.error());
  }

  if (std::string url = Env("VORNA_SERVER_URL"); !url.empty()) {
    cfg.server_url = url;
    cfg.api_mode = official::kModeCustom;
  }
  if (std::string tok = Env("VORNA_NETWORK_TOKEN"); !tok.empty()) cfg.network_token = tok;
  if (std::string sn = Env("VORNA_SN"); !sn.empty()) cfg.sn = sn;

  FinishConfig(cfg);
  return cfg;
}

namespace {

// The emitter leaves some control characters (a carriage return, for one) in plain scalars, where
// the parser reads them as line breaks; such texts are written double-quoted with escapes.
YAML::Emitter& EmitText(YAML::Emitter& out, const std::string& s) {
  bool control = std::any_of(
      s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (control) out << YAML::DoubleQuoted;
  return out << s;
}

}  // namespace

std::string EncodeConfig(const ClientConfig& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  EmitText(out << YAML::Key << "api_mode" << YAML::Value, cfg.api_mode);
  EmitText(out << YAML::Key << "server_url" << YAML::Value, cfg.server_url);
  EmitText(out << YAML::Key << "network_token" << YAML::Value, cfg.network_token);
  out << YAML::Key << "mtu" << YAML::Value << cfg.mtu;
  out << YAML::Key << "auto_connect" << YAML::Value << cfg.auto_connect;
  EmitText(out << YAML::Key << "sn" << YAML::Value, cfg.sn);
  out << YAML::Key << "install_deps" << YAML::Value << cfg.install_deps;
  EmitText(out << YAML::Key << "ui_listen" << YAML::Value, cfg.ui_listen);
  if (!cfg.ui_password_enc.empty()) {
    EmitText(out << YAML::Key << "ui_password_enc" << YAML::Value, cfg.ui_password_enc);
  }
  if (cfg.auto_install_service.has_value()) {
    out << YAML::Key << "auto_install_service" << YAML::Value << *cfg.auto_install_service;
  }
  if (!cfg.metrics_listen.empty()) {
    EmitText(out << YAML::Key << "metrics_listen" << YAML::Value, cfg.metrics_listen);
  }
  if (!cfg.ui_allowed_hosts.empty()) {
    out << YAML::Key << "ui_allowed_hosts" << YAML::Value << YAML::BeginSeq;
    for (const auto& h : cfg.ui_allowed_hosts) EmitText(out, h);
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  std::string text = out.c_str();
  text += '\n';
  return text;
}

ConfigLock::ConfigLock(const std::string& path) : mu_(g_save_mu) {
  auto target = fs::ResolveLinks(path);
  if (!target) {
    status_ = Fail(target.error());
    return;
  }
  if (auto s = fs::MkdirAll(fs::Dir(*target), 0755); !s) {
    status_ = s;
    return;
  }
  // A lock file of its own, because the configuration file is replaced on every save and a lock
  // on it would go with the old file.
  const std::string lock_path = *target + ".lock";
  fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    status_ = Fail(fs::PathError("open", lock_path, errno).With(errno));
    return;
  }
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    status_ = Fail(fs::PathError("flock", lock_path, errno).With(errno));
    close(fd_);
    fd_ = -1;
    return;
  }
}

ConfigLock::~ConfigLock() {
  if (fd_ >= 0) close(fd_);  // releases the flock
}

Status SaveConfig(const std::string& path, const ClientConfig& cfg) {
  ConfigLock lock(path);
  if (!lock.status()) return lock.status();
  return fs::ReplaceFile(path, EncodeConfig(cfg), 0600);
}

Result<ClientConfig> UpdateConfigLocked(const ConfigLock& lock, const std::string& path,
                                        const ClientConfig& fallback,
                                        const std::function<void(ClientConfig&)>& change) {
  if (!lock.status()) return Fail(lock.status().error());
  ClientConfig rec = fallback;
  if (fs::Exists(path)) {
    auto loaded = LoadConfig(path);
    if (!loaded) return Fail(loaded.error());
    rec = std::move(*loaded);
  }
  change(rec);
  if (auto s = fs::ReplaceFile(path, EncodeConfig(rec), 0600); !s) return Fail(s.error());
  return rec;
}

Result<ClientConfig> UpdateConfig(const std::string& path, const ClientConfig& fallback,
                                  const std::function<void(ClientConfig&)>& change) {
  ConfigLock lock(path);
  return UpdateConfigLocked(lock, path, fallback, change);
}

void ConfigFileWatch::Refresh(const std::string& path,
                              const std::function<void(const ClientConfig&)>& apply) {
  std::lock_guard saves(g_save_mu);
  std::lock_guard lock(mu_);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  // Every save renames a new file into place: the inode changes, and with it the change time.
  std::string stamp = fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size,
                                  st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                                  st.st_ctim.tv_nsec);
  if (seen_ && stamp == stamp_) return;
  auto cfg = LoadConfig(path);
  if (!cfg) return;  // keeps what is in memory; tried again on the next call
  seen_ = true;
  stamp_ = std::move(stamp);
  apply(*cfg);
}

void NormalizeAPIFields(ClientConfig& cfg) {
  if (str::TrimSpace(cfg.api_mode).empty()) cfg.api_mode = official::DetectMode(cfg.server_url);
  cfg.api_mode = official::NormalizeMode(cfg.api_mode);
  cfg.server_url = official::PersistServerURL(cfg.api_mode, cfg.server_url);
  cfg.network_token = std::string(str::TrimSpace(cfg.network_token));
}

Status ValidatePartial(const ClientConfig& cfg) {
  std::string_view tok = str::TrimSpace(cfg.network_token);
  if (tok.empty() || official::TokenReady(tok)) return Ok();
  if (official::TokenHasControl(tok)) return Failf("network_token 格式无效：含控制字符");
  return Failf("network_token 格式无效：应以 {} 开头", official::NetworkTokenPrefix());
}

Status ValidateConfig(const ClientConfig& cfg) {
  if (official::ConfigReady(cfg.api_mode, cfg.server_url, cfg.network_token)) return Ok();
  if (str::TrimSpace(cfg.network_token).empty()) {
    return Failf("未配置组网 Token，请先在设置中申请或填写");
  }
  if (official::NormalizeMode(cfg.api_mode) == official::kModeCustom &&
      str::TrimSpace(cfg.server_url).empty()) {
    return Failf("自建 API 请填写管控地址");
  }
  if (official::TokenHasControl(cfg.network_token)) {
    return Failf("network_token 格式无效：含控制字符");
  }
  return Failf("组网配置未就绪");
}

std::string RuntimePath() { return fs::Join(ConfigDir(), "runtime.json"); }

void saveRuntime(RuntimeState st, Clock& clock) {
  st.updated_at = FormatRFC3339Local(clock.Now());
  nlohmann::ordered_json j;
  j["connected"] = st.connected;
  j["assigned_ip"] = st.assigned_ip;
  j["public_key"] = st.public_key;
  j["sn"] = st.sn;
  j["server_url"] = st.server_url;
  if (!st.derp_active.empty()) j["derp_active"] = st.derp_active;
  if (!st.traffic_mode.empty()) j["traffic_mode"] = st.traffic_mode;
  j["updated_at"] = st.updated_at;
  // Texts come from the configuration and the network; bad UTF-8 must not stop the write.
  std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string dir = ConfigDir();
  if (!fs::MkdirAll(dir, 0700)) return;
  // `status` reads this file while the daemon writes it: replaced whole, never seen half-written.
  (void)fs::ReplaceFile(fs::Join(dir, "runtime.json"), text, 0600);
}

RuntimeState loadRuntime() {
  auto data = fs::ReadFile(RuntimePath());
  if (!data) return RuntimeState{};
  return DecodeRuntime(*data);
}

RuntimeState DecodeRuntime(std::string_view text) {
  RuntimeState st;
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return st;
  auto field = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  if (auto it = j.find("connected"); it != j.end() && it->is_boolean()) {
    st.connected = it->get<bool>();
  }
  field("assigned_ip", st.assigned_ip);
  field("public_key", st.public_key);
  field("sn", st.sn);
  field("server_url", st.server_url);
  field("derp_active", st.derp_active);
  field("traffic_mode", st.traffic_mode);
  field("updated_at", st.updated_at);
  return st;
}

}  // namespace vorna::daemon
