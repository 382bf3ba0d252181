/*
 * Converts the signalling records to and from JSON text and builds the client's facts and
 * capability reports. One field list per record, Visit, is walked by an encoding functor (Enc)
 * that writes keys into an insertion-ordered object, and by a decoding functor (Dec) that reads
 * each key and remembers the first one whose value fails. ToJ and FromJ recurse through scalars,
 * strings, string maps, vectors, optionals and nested records, calling Visit again for each nested
 * record. Decode refuses deep nesting and repairs invalid UTF-8 before it parses. The report
 * helpers hash the reachability facts with FNV-1a and choose which capability items to send again.
 */
#include "pkg/signal/messages.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "pkg/base/strings.h"

namespace vorna::signal {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Third argument of each Visit entry: with kOmit the encoder drops the key when IsEmpty holds for
// its value; the decoder ignores the flag, so every key is read the same way.
constexpr bool kOmit = true;
constexpr bool kKeep = false;

// One field list per record drives both directions, so a key can never be spelt differently in
// the encoder and the decoder. M is the record, const or not.
template <class V, class M>
void Visit(V& v, M& m) {
  using R = std::remove_const_t<M>;
  // The order of calls here is the key order of encoded output, because ordered_json keeps
  // insertion order. A record handed to Encode or Decode without a branch here stops the build at
  // the static_assert below.
  if constexpr (std::is_same_v<R, Envelope>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
  } else if constexpr (std::is_same_v<R, Hello>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("session_id", m.session_id, kKeep);
    v("keepalive_s", m.keepalive_s, kKeep);
    v("grace_s", m.grace_s, kKeep);
    v("server_unix", m.server_unix, kOmit);
    v("will_grant", m.will_grant, kOmit);
    v("will_snapshot", m.will_snapshot, kKeep);
  } else if constexpr (std::is_same_v<R, CenterServer>) {
    v("public_key", m.public_key, kKeep);
    v("endpoint", m.endpoint, kKeep);
    v("allowed_ips", m.allowed_ips, kKeep);
  } else if constexpr (std::is_same_v<R, DerpNode>) {
    v("region_id", m.region_id, kKeep);
    v("hostname", m.hostname, kKeep);
    v("port", m.port, kKeep);
    v("use_tls", m.use_tls, kKeep);
    v("priority", m.priority, kKeep);
    v("transport", m.transport, kOmit);
  } else if constexpr (std::is_same_v<R, StunServer>) {
    v("host", m.host, kKeep);
    v("port", m.port, kKeep);
  } else if constexpr (std::is_same_v<R, TurnCred>) {
    v("host", m.host, kKeep);
    v("port", m.port, kKeep);
    v("realm", m.realm, kOmit);
    v("username", m.username, kKeep);
    v("password", m.password, kKeep);
    v("ttl_sec", m.ttl_sec, kOmit);
    v("priority", m.priority, kOmit);
  } else if constexpr (std::is_same_v<R, QosPolicy>) {
    v("max_bandwidth_mbps", m.max_bandwidth_mbps, kKeep);
    v("max_rx_kbps", m.max_rx_kbps, kKeep);
    v("max_tx_kbps", m.max_tx_kbps, kKeep);
  } else if constexpr (std::is_same_v<R, Grant>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("server_unix", m.server_unix, kOmit);
    v("assigned_ip", m.assigned_ip, kKeep);
    v("subnet_cidr", m.subnet_cidr, kOmit);
    v("mtu", m.mtu, kKeep);
    v("persistent_keepalive", m.persistent_keepalive, kKeep);
    v("center_server", m.center_server, kKeep);
    v("derp_nodes", m.derp_nodes, kOmit);
    v("stun_servers", m.stun_servers, kOmit);
    v("turn_servers", m.turn_servers, kOmit);
    v("derp_udp_token", m.derp_udp_token, kOmit);
    v("qos_policy", m.qos_policy, kKeep);
  } else if constexpr (std::is_same_v<R, Peer>) {
    v("node_id", m.node_id, kKeep);
    v("public_key", m.public_key, kKeep);
    v("assigned_ip", m.assigned_ip, kKeep);
    v("allowed_ips", m.allowed_ips, kKeep);
    v("selected_endpoint", m.selected_endpoint, kKeep);
    v("selection_level", m.selection_level, kKeep);
    v("weak", m.weak, kOmit);
    v("use_derp_fallback", m.use_derp_fallback, kKeep);
    v("use_turn_relay", m.use_turn_relay, kKeep);
    v("derp_region_id", m.derp_region_id, kOmit);
    v("turn_server", m.turn_server, kOmit);
    v("via_pub", m.via_pub, kOmit);
    v("is_online", m.is_online, kKeep);
  } else if constexpr (std::is_same_v<R, PeerPatch>) {
    v("public_key", m.public_key, kKeep);
    v("node_id", m.node_id, kOmit);
    v("assigned_ip", m.assigned_ip, kOmit);
    v("allowed_ips", m.allowed_ips, kOmit);
    v("selected_endpoint", m.selected_endpoint, kOmit);
    v("selection_level", m.selection_level, kOmit);
    v("weak", m.weak, kOmit);
    v("use_derp_fallback", m.use_derp_fallback, kOmit);
    v("use_turn_relay", m.use_turn_relay, kOmit);
    v("derp_region_id", m.derp_region_id, kOmit);
    v("turn_server", m.turn_server, kOmit);
    v("via_pub", m.via_pub, kOmit);
    v("is_online", m.is_online, kOmit);
  } else if constexpr (std::is_same_v<R, Snap>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("seq", m.seq, kKeep);
    v("peers", m.peers, kKeep);
    v("revoke_keys", m.revoke_keys, kOmit);
    v("derp_fingerprint", m.derp_fingerprint, kKeep);
    v("qos_fingerprint", m.qos_fingerprint, kKeep);
  } else if constexpr (std::is_same_v<R, Diff>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("seq", m.seq, kKeep);
    v("base", m.base, kKeep);
    v("add", m.add, kOmit);
    v("update", m.update, kOmit);
    v("delete", m.del, kOmit);
    v("revoke_keys", m.revoke_keys, kOmit);
  } else if constexpr (std::is_same_v<R, DerpMsg>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("fingerprint", m.fingerprint, kKeep);
    v("derp_nodes", m.derp_nodes, kKeep);
  } else if constexpr (std::is_same_v<R, QosMsg>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("fingerprint", m.fingerprint, kKeep);
    v("max_bandwidth_mbps", m.max_bandwidth_mbps, kKeep);
    v("max_rx_kbps", m.max_rx_kbps, kKeep);
    v("max_tx_kbps", m.max_tx_kbps, kKeep);
  } else if constexpr (std::is_same_v<R, Kick>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("why", m.why, kKeep);
  } else if constexpr (std::is_same_v<R, OtaFile>) {
    v("name", m.name, kKeep);
    v("url", m.url, kKeep);
    v("hash", m.hash, kKeep);
  } else if constexpr (std::is_same_v<R, OtaMsg>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("platform", m.platform, kKeep);
    v("latest_version", m.latest_version, kKeep);
    v("fingerprint", m.fingerprint, kKeep);
    v("download_url", m.download_url, kOmit);
    v("sha256", m.sha256, kOmit);
    v("force_update", m.force_update, kOmit);
    v("files", m.files, kOmit);
  } else if constexpr (std::is_same_v<R, ViaMsg>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("kind", m.kind, kKeep);
    v("seq", m.seq, kKeep);
    v("a_pub", m.a_pub, kKeep);
    v("b_pub", m.b_pub, kKeep);
    v("c_pub", m.c_pub, kKeep);
    v("a_ip", m.a_ip, kOmit);
    v("b_ip", m.b_ip, kOmit);
  } else if constexpr (std::is_same_v<R, FixMsg>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("kind", m.kind, kKeep);
    v("stop", m.stop, kOmit);
  } else if constexpr (std::is_same_v<R, CapQMsg>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("kind", m.kind, kKeep);
    v("peer", m.peer, kOmit);
  } else if constexpr (std::is_same_v<R, Up>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("kind", m.kind, kKeep);
    v("op", m.op, kOmit);
    v("public_key", m.public_key, kOmit);
    v("sn", m.sn, kOmit);
    v("nat_type", m.nat_type, kOmit);
    v("local_ip", m.local_ip, kOmit);
    v("lan_cidrs", m.lan_cidrs, kOmit);
    v("stun_mapped_endpoint", m.stun_mapped_endpoint, kOmit);
    v("turn_relayed_endpoint", m.turn_relayed_endpoint, kOmit);
    v("fingerprint", m.fingerprint, kOmit);
    v("stun_mapped_peers", m.stun_mapped_peers, kOmit);
  } else if constexpr (std::is_same_v<R, CapItem>) {
    v("id", m.id, kKeep);
    v("have", m.have, kKeep);
    v("sticky", m.sticky, kOmit);
  } else if constexpr (std::is_same_v<R, CapEdge>) {
    v("public_key", m.public_key, kKeep);
    v("rtt_ms", m.rtt_ms, kKeep);
    v("hs_age_s", m.hs_age_s, kKeep);
    v("busy", m.busy, kOmit);
    v("mode", m.mode, kOmit);
    v("hs_ep", m.hs_ep, kOmit);
  } else if constexpr (std::is_same_v<R, CapMsg>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("cpu_pct", m.cpu_pct, kKeep);
    v("mem_pct", m.mem_pct, kKeep);
    v("fwd", m.fwd, kKeep);
    v("arch", m.arch, kOmit);
    v("mem_mb", m.mem_mb, kOmit);
    v("uplink", m.uplink, kOmit);
    v("public_ip", m.public_ip, kOmit);
    v("bw_mbps", m.bw_mbps, kOmit);
    v("caps", m.caps, kOmit);
    v("edges", m.edges, kOmit);
    v("is_q", m.is_q, kOmit);
  } else if constexpr (std::is_same_v<R, LostMsg>) {
    v("version", m.version, kKeep);
    v("event", m.event, kKeep);
    v("kind", m.kind, kKeep);
    v("peer", m.peer, kKeep);
    v("hs_age_s", m.hs_age_s, kOmit);
    v("echo_ok", m.echo_ok, kOmit);
    v("bidir", m.bidir, kOmit);
    v("mode", m.mode, kOmit);
  } else {
    // The condition depends on R, so it fails only when Visit is instantiated for a record with no
    // branch above, not for every instantiation.
    static_assert(sizeof(R) == 0, "record without a field list");
  }
}

// Only exact std::vector<T> and std::optional<T> types match these traits; IsEmpty, ToJ, FromJ and
// the functors use them to pick a branch at compile time.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Decides omission for kOmit fields: false, integer 0, an unset optional and an empty string,
// vector or string map count as empty. For example, a CapItem with sticky 0 is encoded without
// "sticky", while a PeerPatch whose weak is set to false still writes "weak":false.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();  // a present zero value is still written
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       std::is_same_v<T, std::map<std::string, std::string>>) {
    return v.empty();
  } else {
    return false;  // nested records are never omitted
  }
}

// Declared ahead because Enc calls ToJ for each field before the definition below.
template <class T>
ojson ToJ(const T& v);

// Collects one record's object; it starts as an empty object, so a record whose every field is
// omitted encodes as {}.
struct Enc {
  ojson j = ojson::object();
  template <class T>
  void operator()(const char* key, const T& v, bool omit) {
    if (omit && IsEmpty(v)) return;
    // For an optional, the contained value is written rather than the wrapper.
    if constexpr (IsOptional<T>::value) {
      j[key] = ToJ(*v);
    } else {
      j[key] = ToJ(v);
    }
  }
};

// Scalars and strings become JSON values directly, a string map becomes an object, a vector
// becomes an array encoded element by element, and any other type is treated as a record and
// encoded through a fresh Enc and Visit.
template <class T>
ojson ToJ(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> ||
                std::is_same_v<T, std::string>) {
    return ojson(v);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    ojson o = ojson::object();
    // std::map iterates in key order, so a map's keys come out sorted.
    for (const auto& [k, s] : v) o[k] = s;
    return o;
  } else if constexpr (IsVector<T>::value) {
    ojson a = ojson::array();
    for (const auto& e : v) a.push_back(ToJ(e));
    return a;
  } else {
    Enc e;
    Visit(e, v);
    return std::move(e.j);
  }
}

// Declared ahead because Dec calls FromJ for each field before the definition below.
template <class T>
bool FromJ(const json& j, T& out);

// Holds a reference to the parsed object, so it must not outlive it. Once bad is set, later fields
// are skipped, so the error names the first failing key in field-list order. Nested records get
// their own Dec inside FromJ, so a bad "port" inside a Grant's derp_nodes element surfaces as
// "derp_nodes".
struct Dec {
  const json& j;
  const char* bad = nullptr;
  template <class T>
  void operator()(const char* key, T& v, bool) {
    if (bad != nullptr) return;
    auto it = j.find(key);
    // An absent or null key leaves the field as constructed: the zero value for plain fields and
    // unset for optionals.
    if (it == j.end() || it->is_null()) return;
    if constexpr (IsOptional<T>::value) {
      // The optional is engaged before its value is read, so a present "" or false marks the
      // PeerPatch field as set, which is what lets a patch clear a value.
      v.emplace();
      if (!FromJ(*it, *v)) bad = key;
    } else {
      if (!FromJ(*it, v)) bad = key;
    }
  }
};

template <class T>
bool FromJ(const json& j, T& out) {
  // A null inside an array yields a default element; for example [null, {...}] in "peers" decodes
  // to a default Peer followed by the real one.
  if (j.is_null()) {
    out = T{};
    return true;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    // The parser stores non-negative integers as unsigned, so they are range-checked against T's
    // maximum here; 3000000000 for CapItem's int "have" fails, and so does 2^63 for an int64_t
    // field.
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(u);
      return true;
    }
    // Floating-point numbers are rejected even when whole: "keepalive_s": 25.0 makes the whole
    // Hello fail to decode.
    if (!j.is_number_integer()) return false;
    int64_t s = j.get<int64_t>();
    // Matters for narrower types such as int; for int64_t every value passes.
    if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        s > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return false;
    }
    out = static_cast<T>(s);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return false;
    out = j.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!j.is_object()) return false;
    out.clear();
    for (const auto& [k, v] : j.items()) {
      // A null map value becomes an empty string instead of failing, unlike any other wrong type
      // in a map.
      if (v.is_null()) {
        out[k] = "";
        continue;
      }
      if (!v.is_string()) return false;
      out[k] = v.template get<std::string>();
    }
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return false;
    // On a failing element the vector keeps the elements read so far, but the false return makes
    // the enclosing decode fail as a whole.
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      out.emplace_back();
      if (!FromJ(e, out.back())) return false;
    }
    return true;
  } else {
    if (!j.is_object()) return false;
    // Resetting first means fields missing from the JSON hold their defaults rather than anything
    // left in out.
    out = T{};
    Dec d{j};
    Visit(d, out);
    return d.bad == nullptr;
  }
}

// The JSON parser keeps its own stack, but later walks over the document recurse; refusing deep
// nesting up front keeps hostile input from costing more than its size.
bool DepthWithin(std::string_view text, int max_depth) {
  // Counts only brackets outside string literals, and a backslash skips the next character so an
  // escaped quote does not end the string; "{{{" inside a string adds nothing. With max_depth 64,
  // the 65th nested opening bracket returns false. Unbalanced closers only lower the count;
  // rejecting them is left to the parser.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

template <class T>
std::string EncodeImpl(const T& m) {
  // Compact output (indent -1) with non-ASCII left unescaped; the replace handler turns invalid
  // UTF-8 in string values into U+FFFD instead of throwing.
  return ToJ(m).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

template <class T>
Result<T> Decode(std::string_view text) {
  // Runs on the raw text before repair and parsing, so deeply nested input is refused without
  // building any values.
  if (!DepthWithin(text, 64)) return Failf("signal: 消息嵌套过深");
  // A server may put text in another encoding into a field (a kick's reason in GBK): the bad
  // bytes become U+FFFD and the message is still handled.
  std::string repaired;
  if (!str::ValidUTF8(text)) {
    repaired = str::ToValidUTF8(text);
    text = repaired;
  }
  // With exceptions off, a syntax error yields a discarded value, checked on the next line, rather
  // than a throw.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Failf("signal: 消息不是有效 JSON");
  if (!j.is_object()) return Failf("signal: 消息不是 JSON 对象");
  // The top level is decoded with Dec directly because the object check is already done; out
  // starts at its zero value, so missing keys stay zero.
  T out{};
  Dec d{j};
  // Any std::exception raised while building the record is turned into an error result, so Decode
  // returns a Result instead of throwing.
  try {
    Visit(d, out);
  } catch (const std::exception& e) {
    return Failf("signal: 消息解码失败: {}", e.what());
  }
  if (d.bad != nullptr) return Failf("signal: 字段 {} 类型不符", d.bad);
  return out;
}

// Decode is defined only in this file, so only these instantiations exist for other files; a new
// record type that must be decoded on its own needs a line here. Records such as StunServer and
// TurnCred are still decoded when nested inside others.
template Result<Envelope> Decode<Envelope>(std::string_view);
template Result<Hello> Decode<Hello>(std::string_view);
template Result<Grant> Decode<Grant>(std::string_view);
template Result<CenterServer> Decode<CenterServer>(std::string_view);
template Result<DerpNode> Decode<DerpNode>(std::string_view);
template Result<Peer> Decode<Peer>(std::string_view);
template Result<PeerPatch> Decode<PeerPatch>(std::string_view);
template Result<Snap> Decode<Snap>(std::string_view);
template Result<Diff> Decode<Diff>(std::string_view);
template Result<DerpMsg> Decode<DerpMsg>(std::string_view);
template Result<QosMsg> Decode<QosMsg>(std::string_view);
template Result<Kick> Decode<Kick>(std::string_view);
template Result<OtaMsg> Decode<OtaMsg>(std::string_view);
template Result<ViaMsg> Decode<ViaMsg>(std::string_view);
template Result<FixMsg> Decode<FixMsg>(std::string_view);
template Result<CapQMsg> Decode<CapQMsg>(std::string_view);
template Result<Up> Decode<Up>(std::string_view);
template Result<CapMsg> Decode<CapMsg>(std::string_view);
template Result<LostMsg> Decode<LostMsg>(std::string_view);

// Each overload forwards to EncodeImpl; records without an overload here are encoded only as
// nested fields.
std::string Encode(const Envelope& m) { return EncodeImpl(m); }
std::string Encode(const Hello& m) { return EncodeImpl(m); }
std::string Encode(const Grant& m) { return EncodeImpl(m); }
std::string Encode(const Peer& m) { return EncodeImpl(m); }
std::string Encode(const PeerPatch& m) { return EncodeImpl(m); }
std::string Encode(const Snap& m) { return EncodeImpl(m); }
std::string Encode(const Diff& m) { return EncodeImpl(m); }
std::string Encode(const DerpMsg& m) { return EncodeImpl(m); }
std::string Encode(const QosMsg& m) { return EncodeImpl(m); }
std::string Encode(const Kick& m) { return EncodeImpl(m); }
std::string Encode(const OtaMsg& m) { return EncodeImpl(m); }
std::string Encode(const ViaMsg& m) { return EncodeImpl(m); }
std::string Encode(const FixMsg& m) { return EncodeImpl(m); }
std::string Encode(const CapQMsg& m) { return EncodeImpl(m); }
std::string Encode(const Up& m) { return EncodeImpl(m); }
std::string Encode(const CapMsg& m) { return EncodeImpl(m); }
std::string Encode(const LostMsg& m) { return EncodeImpl(m); }

std::string fnv32hex(std::string_view text) {
  // FNV-1a: each byte is XORed in before the multiply. Reading bytes as unsigned char keeps values
  // of 0x80 and above from sign-extending, and uint32_t arithmetic wraps modulo 2^32. The {:08x}
  // format pads with leading zeros, so the result is always 8 characters.
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x01000193u;
  }
  return fmt::format("{:08x}", h);
}

std::string UpFingerprint(std::string_view nat, std::string_view local_ip,
                          const std::vector<std::string>& lan_cidrs, std::string_view stun_mapped,
                          std::string_view turn_relayed) {
  // Sorting a copy leaves the caller's list untouched and makes the hash independent of LAN order.
  std::vector<std::string> sorted = lan_cidrs;
  std::sort(sorted.begin(), sorted.end());
  std::string joined = str::Join(sorted, ",");
  std::string text;
  text.append(nat).append("|").append(local_ip).append("|").append(joined).append("|");
  text.append(stun_mapped).append("|").append(turn_relayed);
  return fnv32hex(text);
}

// version and event are not set here and keep their zero values; only SN, public key and NAT type
// are trimmed, while the IP, LANs, endpoints and peer map are copied as given.
Up BuildFacts(const UpCoord& c) {
  Up u;
  u.kind = "facts";
  u.sn = std::string(str::TrimSpace(c.SN));
  u.public_key = std::string(str::TrimSpace(c.PublicKey));
  u.nat_type = std::string(str::TrimSpace(c.NATType));
  if (u.nat_type.empty()) u.nat_type = "unknown";
  u.local_ip = c.LocalIP;
  u.lan_cidrs = c.LanCIDRs;
  u.stun_mapped_endpoint = c.StunMapped;
  u.turn_relayed_endpoint = c.TurnRelayed;
  u.stun_mapped_peers = c.StunMappedPeers;
  // The fingerprint uses the trimmed and defaulted NAT type, so a blank NAT type hashes as
  // "unknown". stun_mapped_peers is not part of it, so a change to that map alone leaves the
  // fingerprint unchanged.
  u.fingerprint = UpFingerprint(u.nat_type, c.LocalIP, c.LanCIDRs, c.StunMapped, c.TurnRelayed);
  return u;
}

// Two passes over current. The first collects items whose id is not in previous or whose have
// differs; the second then appends untouched items with an id, have 0 and sticky 0, except "tun"
// and "turn". Changes therefore come first, in current order. Example: previous {gpu have 1, disk
// have 0}, current [gpu have 1, disk have 0, tun have 0]. Pass one takes tun as new; pass two adds
// disk, giving [tun, disk]. Duplicate ids in current are each checked on their own.
std::vector<CapItem> CapsReport(const std::map<std::string, CapItem>& previous,
                                const std::vector<CapItem>& current) {
  std::vector<CapItem> out;
  // Marks indices already reported so the second pass does not add them a second time.
  std::vector<bool> taken(current.size(), false);
  for (size_t i = 0; i < current.size(); ++i) {
    const CapItem& it = current[i];
    auto p = previous.find(it.id);
    if (p == previous.end() || p->second.have != it.have) {
      out.push_back(it);
      taken[i] = true;
    }
  }
  for (size_t i = 0; i < current.size(); ++i) {
    const CapItem& it = current[i];
    if (taken[i]) continue;
    if (!it.id.empty() && it.have == 0 && it.sticky == 0 && it.id != "tun" && it.id != "turn") {
      out.push_back(CapItem{.id = it.id, .have = 0, .sticky = 0});
    }
  }
  return out;
}

}  // namespace vorna::signal
