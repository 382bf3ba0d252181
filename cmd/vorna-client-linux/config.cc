/*
 * Reads, writes and validates the client's YAML configuration and the runtime.json status file,
 * and decides where both live. Each location is chosen in order: an environment variable, then the
 * system directory if it exists, then a path beside the executable. LoadConfig reads the file (a
 * missing file means defaults), decodes it over a default ClientConfig, applies environment
 * overrides, normalises the API fields, and fills in defaults. SaveConfig writes EncodeConfig's
 * text with mode 0600. saveRuntime stamps the time and writes best-effort, while loadRuntime
 * accepts a missing or malformed file field by field.
 */
#include "cmd/vorna-client-linux/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "pkg/official/official.h"

namespace vorna::daemon {
namespace {

// This is the default system directory; tests replace it through SetSystemConfigDirForTest, with
// g_sys_dir_mu guarding the override.
constexpr std::string_view kSystemConfigDir = "/etc/vorna";

std::mutex g_sys_dir_mu;
std::string g_sys_dir_override;

std::string SystemConfigDir() {
  std::lock_guard lock(g_sys_dir_mu);
  // An empty override means the default, so setting "" restores /etc/vorna.
  return g_sys_dir_override.empty() ? std::string(kSystemConfigDir) : g_sys_dir_override;
}

// An environment variable trimmed of white space; blank counts as unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // Trimming makes a value of only spaces read as empty, which every caller treats as unset.
  return v == nullptr ? std::string() : std::string(str::TrimSpace(v));
}

// A path beside the executable, or relative to the current directory when that is unknown.
std::string BesideExecutable(std::string_view name) {
  // When the executable path is unknown, the bare name is returned and resolves against the
  // current directory.
  if (auto exe = fs::ExecutablePath()) return fs::Join(fs::Dir(*exe), name);
  return std::string(name);
}

// Decoding errors read like the parser's own ("yaml: line 3, column 6: ...").
Error YAMLError(const YAML::Mark& mark, std::string_view msg) {
  if (mark.is_null()) return Errorf("yaml: {}", msg);
  return Errorf("yaml: line {}, column {}: {}", mark.line + 1, mark.column + 1, msg);
}

// Anything other than a map or a sequence is called a scalar. The decoders check for null before
// they reach this.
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
  // A null value clears the field, matching the zero-value rule.
  if (v.IsNull()) {
    out.clear();
    return Ok();
  }
  if (!v.IsScalar()) {
    return Fail(
        YAMLError(v.Mark(), fmt::format("cannot decode {} into text key {}", KindName(v), key)));
  }
  // The raw scalar text is kept, so an unquoted 8080 is stored as the text "8080".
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
      // as<int> throws on a scalar that is not an integer. The exception is swallowed so that the
      // error below can name the key.
      out = v.as<int>();
      return Ok();
    } catch (const YAML::Exception&) {
    }
  }
  // A scalar is shown quoted in the error, and a map or list by its kind. For example, "mtu: abc"
  // names the quoted "abc" and the key mtu.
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
      // Accepts yaml-cpp's boolean spellings; anything else falls through to the error naming the
      // key.
      out = v.as<bool>();
      return Ok();
    } catch (const YAML::Exception&) {
    }
  }
  std::string shown = v.IsScalar() ? str::Quote(v.Scalar()) : KindName(v);
  return Fail(YAMLError(v.Mark(), fmt::format("cannot decode {} into boolean key {}", shown, key)));
}

// Keeps three states: null resets to unset, while true and false are stored. EncodeConfig writes
// the key only when it is set, so unset survives a round trip.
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

// Decodes the document over `cfg`. An absent api_mode is decided from server_url (blank), so an
// older file that names a self-hosted server keeps it.
Status DecodeYAML(const std::string& text, ClientConfig& cfg) {
  YAML::Node root;
  try {
    // Syntax errors carry the parser's mark, so they read with line and column like decoding
    // errors do.
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(YAMLError(e.mark, e.msg));
  }
  // An empty document leaves every field at its default.
  if (!root.IsDefined() || root.IsNull()) return Ok();
  // A top-level list or scalar cannot map onto the fields and is rejected.
  if (!root.IsMap()) {
    return Fail(YAMLError(root.Mark(),
                          fmt::format("cannot decode {} into the configuration", KindName(root))));
  }
  bool saw_mode = false;
  // Node access can throw during the walk, so the whole loop converts yaml-cpp exceptions into
  // errors.
  try {
    for (const auto& kv : root) {
      // A scalar key that matches no branch leaves s at Ok, so unknown keys are skipped too.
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
      }
      // The first bad key ends decoding. LoadConfig then discards the partly filled config.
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

std::string DefaultConfigPath() {
  // VORNA_CONFIG wins, then /etc/vorna/client.yaml if the file exists, then client.yaml beside the
  // executable.
  if (std::string v = Env("VORNA_CONFIG"); !v.empty()) return v;
  std::string sys = fs::Join(SystemConfigDir(), "client.yaml");
  if (fs::Exists(sys)) return sys;
  return BesideExecutable("client.yaml");
}

std::string ConfigDir() {
  if (std::string v = Env("VORNA_CONFIG_DIR"); !v.empty()) return v;
  std::string sys = SystemConfigDir();
  // The system directory is chosen when the directory exists, even with no files in it.
  if (fs::Exists(sys)) return sys;
  // With no system directory, data goes into vorna-data beside the executable, or ./vorna-data
  // when the executable path is unknown.
  if (auto exe = fs::ExecutablePath()) return fs::Join(fs::Dir(*exe), "vorna-data");
  return "./vorna-data";
}

Result<ClientConfig> LoadConfig(const std::string& path) {
  ClientConfig cfg;
  auto data = fs::ReadFile(path);
  if (data) {
    if (auto s = DecodeYAML(*data, cfg); !s) {
      // The error text becomes the Chinese prefix followed by the decoder's message.
      return Fail(Wrapf(s.error(), "解析配置失败: {}", s.error()));
    }
  } else {
    const int* err = data.error().Find<int>();
    // Only a read error carrying ENOENT is treated as "no file yet" and yields defaults; any other
    // read error fails the load.
    if (err == nullptr || *err != ENOENT) return Fail(data.error());
  }

  // A server URL from the environment forces custom mode, whatever api_mode the file says.
  if (std::string url = Env("VORNA_SERVER_URL"); !url.empty()) {
    cfg.server_url = url;
    cfg.api_mode = official::kModeCustom;
  }
  if (std::string tok = Env("VORNA_NETWORK_TOKEN"); !tok.empty()) cfg.network_token = tok;
  if (std::string sn = Env("VORNA_SN"); !sn.empty()) cfg.sn = sn;

  // Normalisation runs after the overrides, so values from the environment are treated the same as
  // values from the file.
  NormalizeAPIFields(cfg);
  // An absent or null mtu decodes to 0, which is replaced by the default, as is any negative
  // value.
  if (cfg.mtu < 1) cfg.mtu = kDefaultMTU;
  if (str::TrimSpace(cfg.ui_listen).empty()) cfg.ui_listen = kDefaultUIListen;
  return cfg;
}

// Keys are written in a fixed order. The two optional keys are left out when they are empty or
// unset, and decoding them back yields the same empty or unset values.
std::string EncodeConfig(const ClientConfig& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "api_mode" << YAML::Value << cfg.api_mode;
  out << YAML::Key << "server_url" << YAML::Value << cfg.server_url;
  out << YAML::Key << "network_token" << YAML::Value << cfg.network_token;
  out << YAML::Key << "mtu" << YAML::Value << cfg.mtu;
  out << YAML::Key << "auto_connect" << YAML::Value << cfg.auto_connect;
  out << YAML::Key << "sn" << YAML::Value << cfg.sn;
  out << YAML::Key << "install_deps" << YAML::Value << cfg.install_deps;
  out << YAML::Key << "ui_listen" << YAML::Value << cfg.ui_listen;
  if (!cfg.ui_password_enc.empty()) {
    out << YAML::Key << "ui_password_enc" << YAML::Value << cfg.ui_password_enc;
  }
  if (cfg.auto_install_service.has_value()) {
    out << YAML::Key << "auto_install_service" << YAML::Value << *cfg.auto_install_service;
  }
  out << YAML::EndMap;
  std::string text = out.c_str();
  // The emitter's text has no final newline, so one is added.
  text += '\n';
  return text;
}

Status SaveConfig(const std::string& path, const ClientConfig& cfg) {
  if (auto s = fs::MkdirAll(fs::Dir(path), 0755); !s) return s;
  // The parent directory is created with 0755, while the file itself is 0600 because it holds the
  // token.
  return fs::WriteFile(path, EncodeConfig(cfg), 0600);
}

void NormalizeAPIFields(ClientConfig& cfg) {
  // The mode is detected from the URL only when it is blank. It is then normalised, and the URL is
  // stored in the form that mode keeps.
  if (str::TrimSpace(cfg.api_mode).empty()) cfg.api_mode = official::DetectMode(cfg.server_url);
  cfg.api_mode = official::NormalizeMode(cfg.api_mode);
  cfg.server_url = official::PersistServerURL(cfg.api_mode, cfg.server_url);
  cfg.network_token = std::string(str::TrimSpace(cfg.network_token));
}

Status ValidatePartial(const ClientConfig& cfg) {
  std::string_view tok = str::TrimSpace(cfg.network_token);
  // An empty token passes partial validation; only a non-empty token must be well formed.
  if (tok.empty() || official::TokenReady(tok)) return Ok();
  return Failf("network_token 格式无效：应以 {} 开头", official::NetworkTokenPrefix());
}

// A missing token is reported first, then a custom mode with a blank URL, and anything else gets
// the generic message.
Status ValidateConfig(const ClientConfig& cfg) {
  if (official::ConfigReady(cfg.api_mode, cfg.server_url, cfg.network_token)) return Ok();
  if (str::TrimSpace(cfg.network_token).empty()) {
    return Failf("未配置组网 Token，请先在设置中申请或填写");
  }
  if (official::NormalizeMode(cfg.api_mode) == official::kModeCustom &&
      str::TrimSpace(cfg.server_url).empty()) {
    return Failf("自建 API 请填写管控地址");
  }
  return Failf("组网配置未就绪");
}

std::string RuntimePath() { return fs::Join(ConfigDir(), "runtime.json"); }

// st is taken by value, so stamping updated_at does not touch the caller's copy. A failure to
// create the directory or write the file is silently dropped.
void saveRuntime(RuntimeState st, Clock& clock) {
  st.updated_at = FormatRFC3339Local(clock.Now());
  nlohmann::ordered_json j;
  j["connected"] = st.connected;
  j["assigned_ip"] = st.assigned_ip;
  j["public_key"] = st.public_key;
  j["sn"] = st.sn;
  j["server_url"] = st.server_url;
  // Empty relay and traffic-mode fields are left out, and loadRuntime then reads them back as
  // empty.
  if (!st.derp_active.empty()) j["derp_active"] = st.derp_active;
  if (!st.traffic_mode.empty()) j["traffic_mode"] = st.traffic_mode;
  j["updated_at"] = st.updated_at;
  // Texts come from the configuration and the network; bad UTF-8 must not stop the write.
  std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string dir = ConfigDir();
  // The directory is created 0700 and the file 0600.
  if (!fs::MkdirAll(dir, 0700)) return;
  (void)fs::WriteFile(fs::Join(dir, "runtime.json"), text, 0600);
}

RuntimeState loadRuntime() {
  RuntimeState st;
  auto data = fs::ReadFile(RuntimePath());
  if (!data) return st;
  // Parsing does not throw. Malformed text produces a discarded value that is not an object, so
  // the defaults are returned.
  auto j = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return st;
  // Only string values are copied. A field of the wrong type keeps its default; for example,
  // "connected": "yes" leaves connected false.
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  if (auto it = j.find("connected"); it != j.end() && it->is_boolean()) {
    st.connected = it->get<bool>();
  }
  text("assigned_ip", st.assigned_ip);
  text("public_key", st.public_key);
  text("sn", st.sn);
  text("server_url", st.server_url);
  text("derp_active", st.derp_active);
  text("traffic_mode", st.traffic_mode);
  text("updated_at", st.updated_at);
  return st;
}

}  // namespace vorna::daemon
