// The lab control server's signalling: the handshake decision, members, snapshots and diffs.
#include <algorithm>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "testbed/control/control_internal.h"

namespace vorna::testbed {

// ---------------------------------------------------------------------------------------------
// Signalling.

ControlServer::Impl::Handshake ControlServer::Impl::DecideHandshake(
    const http::request<http::string_body>& req) {
  // Record lines are collected while mu is held and recorded after it is released, so Record never
  // runs under mu.
  std::vector<std::string> lines;
  Handshake h;
  {
    std::lock_guard l(mu);
    h = DecideHandshakeLocked(req, lines);
  }
  for (std::string& line : lines) Record(std::move(line));
  return h;
}

ControlServer::Impl::Handshake ControlServer::Impl::DecideHandshakeLocked(
    const http::request<http::string_body>& req, std::vector<std::string>& lines) {
  Handshake h;
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  auto refuse = [&](int status, std::string message) {
    h.status = status;
    h.body = RefusalBody(message);
    lines.push_back(fmt::format("refuse status={} message={}", status, message));
    return h;
  };
  // The path excludes the query string. For example, "/api/v1/signal?proto=sig1" passes this
  // check, while "/api/v1/signal/" gets 404.
  if (path != "/api/v1/signal") return refuse(404, "not found");
  // Only the protocol generation this server speaks: the query names it, and the client must
  // offer the matching subprotocol (the reply echoes it).
  bool sig1 = false;
  // Only an exact "&"-separated pair matches; "proto=sig2" or "proto=sig1x" leads to 400.
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    for (const std::string& kv : str::Split(target.substr(q + 1), "&")) {
      if (kv == "proto=sig1") sig1 = true;
    }
  }
  if (!sig1) return refuse(400, "unsupported proto");
  bool offered = false;
  for (const std::string& p : str::Split(req[http::field::sec_websocket_protocol], ",")) {
    if (str::TrimSpace(p) == "vorna-sig1") offered = true;
  }
  if (!offered) return refuse(400, "missing subprotocol vorna-sig1");
  // A one-shot refusal is applied after the protocol checks but before authentication. The status
  // is clamped to 200..599, so 700 becomes 599. The body is sent unchanged, and the record uses
  // its JSON "message" when present and otherwise the whole body. It is cleared so that it affects
  // only this handshake.
  if (refuse_next) {
    h.status = std::clamp(refuse_next->first, 200, 599);
    h.body = refuse_next->second;
    std::string message = h.body;
    try {
      json j = json::parse(h.body);
      if (j.is_object() && j.contains("message") && j["message"].is_string()) {
        message = j["message"].get<std::string>();
      }
    } catch (const std::exception&) {
    }
    lines.push_back(fmt::format("refuse status={} message={}", h.status, message));
    refuse_next.reset();
    return h;
  }
  SignalAuthRequest ar{std::string(req[http::field::authorization]),
                       std::string(req["X-Vorna-Timestamp"]), std::string(req["X-Vorna-Nonce"]),
                       std::string(req["X-Vorna-Signature"])};
  // Any status other than 200 from the auth check is returned to the client with the check's own
  // message.
  SignalAuthDecision d = auth.Check(ar, Now());
  if (d.status != 200) {
    return refuse(d.status, d.message);
  }
  h.pub = std::string(str::TrimSpace(req["X-Vorna-Device"]));
  h.sn = std::string(str::TrimSpace(req["X-Vorna-SN"]));
  // The device key is trimmed and must be 1 to 256 characters long; the serial number may be
  // empty.
  if (h.pub.empty() || h.pub.size() > 256) {
    return refuse(400, "missing X-Vorna-Device");
  }
  // The token's tail tells which space a member joined (a free space's token differs from the
  // lab's own) without putting the whole secret in the record.
  lines.push_back(fmt::format(
      "handshake pub={} target={} protocol={} firmware={} node_type={} gateway={} token=...{}",
      h.pub, std::string_view(req.target()),
      std::string_view(req[http::field::sec_websocket_protocol]),
      std::string_view(req["X-Vorna-Firmware"]), std::string_view(req["X-Vorna-Node-Type"]),
      std::string_view(req["X-Vorna-Gateway"]),
      d.token.size() > 6 ? d.token.substr(d.token.size() - 6) : std::string()));
  // The address is assigned and persisted before the member entry exists. A full subnet refuses
  // with 503 even after authentication has passed.
  h.ip = AddressForLocked(h.pub);
  if (h.ip.empty()) {
    return refuse(503, "subnet exhausted");
  }
  // A new member gets the default level and is appended to order, which fixes its position in
  // snapshots and diffs. An existing member keeps its level and pin but takes the newest sn and
  // ip.
  Member& m = members[h.pub];
  if (m.pub.empty()) {
    m.pub = h.pub;
    m.level = opts.default_level;
    order.push_back(h.pub);
  }
  m.sn = h.sn;
  m.ip = h.ip;
  return h;
}

// Caller holds mu. Addresses are handed out in sequence and never reused. Once next_host passes
// last_host, the empty string means the subnet is exhausted. Each new address is saved immediately
// so a restart keeps it.
std::string ControlServer::Impl::AddressForLocked(const std::string& pub) {
  auto it = addr_by_pub.find(pub);
  if (it != addr_by_pub.end()) return Ipv4Text(it->second);
  if (next_host > subnet.last_host()) return {};
  addr_by_pub[pub] = next_host;
  std::string ip = Ipv4Text(next_host++);
  SaveStateLocked();
  return ip;
}

// All addresses are written. Facts are written only for members that reported a local_ip or a
// stun_mapped value. ReplaceFile writes with mode 0600, and a failure is only logged.
void ControlServer::Impl::SaveStateLocked() {
  if (opts.state_file.empty()) return;
  json j;
  j["addresses"] = json::object();
  for (const auto& [k, host] : addr_by_pub) j["addresses"][k] = host;
  // A restarted server must not hand out endpoints guessed from a new TCP connection while the
  // members' reports are still on their way: it starts from what they reported last.
  j["facts"] = json::object();
  for (const auto& [k, m] : members) {
    if (m.local_ip.empty() && m.stun_mapped.empty()) continue;
    j["facts"][k] = {{"local_ip", m.local_ip}, {"stun_mapped", m.stun_mapped}};
  }
  if (Status st = fs::ReplaceFile(opts.state_file, j.dump(), 0600); !st) {
    logWarn("lab control: 保存地址表失败: {}", st.error());
  }
}

std::string ControlServer::Impl::EndpointOf(const Member& m) const {
  if (!m.endpoint_override.empty()) return m.endpoint_override;
  std::string_view port = PortOf(m.stun_mapped);
  if (!port.empty()) {
    return m.local_ip.empty() ? m.stun_mapped : HostPort(m.local_ip, port);
  }
  return m.remote;
}

// The global IPv6 address is taken from the STUN mapping first, falling back to the TCP remote
// address.
PairFacts ControlServer::Impl::FactsOf(const Member& m) const {
  std::string v6 = GlobalIPv6Of(m.stun_mapped);
  if (v6.empty()) v6 = GlobalIPv6Of(m.remote);
  return PairFacts{m.nat_type, m.local_ip, m.stun_mapped, m.lan_cidrs, std::move(v6)};
}

// Without pair_relay_level, or for a member pinned through DoSetLevel, every viewer sees the
// member's own level and endpoint. Otherwise the path is chosen per pair from both sides' facts.
PairChoice ControlServer::Impl::PathFor(const Member& viewer, const Member& m) const {
  if (opts.pair_relay_level.empty() || m.pinned) {
    return {m.level, EndpointOf(m)};
  }
  return ChoosePairPath(FactsOf(viewer), FactsOf(m), opts.pair_relay_level);
}

// node_id falls back to "node-" plus the first 8 characters of the key. derp_region_id is set only
// on relay levels, and only from the first configured node. is_online reflects a stored session
// pointer, even one that is no longer live.
ojson ControlServer::Impl::PeerJSON(const Member& viewer, const Member& m) const {
  const PairChoice path = PathFor(viewer, m);
  ojson p;
  p["node_id"] = m.sn.empty() ? "node-" + m.pub.substr(0, 8) : m.sn;
  p["public_key"] = m.pub;
  p["assigned_ip"] = m.ip;
  p["allowed_ips"] = ojson::array({m.ip + "/32"});
  p["selected_endpoint"] = path.endpoint;
  p["selection_level"] = path.level;
  p["use_derp_fallback"] = IsRelayLevel(path.level);
  p["use_turn_relay"] = false;
  if (IsRelayLevel(path.level) && !opts.derp_nodes.empty()) {
    p["derp_region_id"] = opts.derp_nodes.front().region_id;
  }
  p["is_online"] = m.session != nullptr;
  return p;
}

// Every member is listed in join order. Pairs are produced only between members with sessions, in
// both directions, so 3 online members give 6 pairs.
ojson ControlServer::Impl::FactsJSONLocked() const {
  ojson list = ojson::array(), pairs = ojson::array();
  for (const std::string& k : order) {
    const Member& m = members.at(k);
    const PairFacts f = FactsOf(m);
    list.push_back({{"pub", m.pub},
                    {"online", m.session != nullptr},
                    {"nat_type", m.nat_type},
                    {"local_ip", m.local_ip},
                    {"stun_mapped", m.stun_mapped},
                    {"lan_cidrs", m.lan_cidrs},
                    {"ipv6", f.ipv6}});
    if (!m.session) continue;
    for (const std::string& o : order) {
      const Member& peer = members.at(o);
      if (o == k || !peer.session) continue;
      const PairChoice c = PathFor(m, peer);
      pairs.push_back(
          {{"viewer", m.pub}, {"peer", o}, {"level", c.level}, {"endpoint", c.endpoint}});
    }
  }
  return {{"members", std::move(list)}, {"pairs", std::move(pairs)}};
}

// Requires m.session to be set. The snapshot lists every other live member from m's point of view
// and records seq as m.last_seq, so the next diff to m names this snapshot as its base.
void ControlServer::Impl::SendSnapLocked(Member& m) {
  ojson peers = ojson::array();
  for (const std::string& k : order) {
    const Member& o = members.at(k);
    if (k == m.pub || !o.session || !o.session->live()) continue;
    peers.push_back(PeerJSON(m, o));
  }
  ojson snap;
  snap["version"] = 1;
  snap["event"] = "snap";
  snap["seq"] = seq;
  snap["peers"] = std::move(peers);
  snap["derp_fingerprint"] = "";
  snap["qos_fingerprint"] = "";
  m.last_seq = seq;
  m.session->Send(snap.dump());
}

void ControlServer::Impl::BroadcastDiffLocked(const std::string& except, const ojson& add,
                                              const ojson& update, const ojson& del) {
  BroadcastDiffLocked(except, [&](const Member&, ojson& a, ojson& u, ojson& d) {
    a = add;
    u = update;
    d = del;
  });
}

// seq rises once per broadcast even if no one receives anything. Each diff's base is that viewer's
// last_seq. A viewer whose arrays all stay empty is skipped and keeps its old last_seq; for
// example, seq going from 7 to 8 sends a viewer last at 5 "seq 8, base 5".
void ControlServer::Impl::BroadcastDiffLocked(const std::string& except, const DiffFn& fill) {
  ++seq;
  for (const std::string& k : order) {
    Member& o = members.at(k);
    if (k == except || !o.session || !o.session->live()) continue;
    ojson add = ojson::array(), update = ojson::array(), del = ojson::array();
    fill(o, add, update, del);
    const auto has = [](const ojson& j) { return j.is_array() && !j.empty(); };
    if (!has(add) && !has(update) && !has(del)) continue;
    ojson d;
    d["version"] = 1;
    d["event"] = "diff";
    d["seq"] = seq;
    d["base"] = o.last_seq;
    if (has(add)) d["add"] = add;
    if (has(update)) d["update"] = update;
    if (has(del)) d["delete"] = del;
    o.last_seq = seq;
    o.session->Send(d.dump());
  }
}

void ControlServer::Impl::OnJoin(const std::shared_ptr<MemberLink>& s) {
  std::shared_ptr<MemberLink> old;
  std::string line;
  {
    std::lock_guard l(mu);
    Member& m = members[s->pub()];
    old = m.session;
    m.session = s;
    m.remote = s->remote();
    line = fmt::format("join pub={} ip={} sn={}", m.pub, m.ip, m.sn);

    ojson hello;
    hello["version"] = 1;
    hello["event"] = "hello";
    hello["session_id"] = fmt::format("lab-{}-{}", ++session_counter, RandomHex(4));
    hello["keepalive_s"] = opts.keepalive_s;
    hello["grace_s"] = opts.grace_s;
    hello["server_unix"] = Now();
    hello["will_grant"] = true;
    hello["will_snapshot"] = true;
    s->Send(hello.dump());

    ojson center;
    center["public_key"] = opts.center_pub;
    center["endpoint"] = opts.center_endpoint;
    // The center server's allowed address is the subnet's base address plus one.
    center["allowed_ips"] = ojson::array({Ipv4Text(subnet.base + 1) + "/32"});
    ojson grant;
    grant["version"] = 1;
    grant["event"] = "grant";
    grant["server_unix"] = Now();
    grant["assigned_ip"] = m.ip;
    grant["subnet_cidr"] = subnet.cidr();
    grant["mtu"] = opts.mtu;
    grant["persistent_keepalive"] = opts.persistent_keepalive;
    grant["center_server"] = std::move(center);
    if (!opts.derp_nodes.empty()) {
      ojson nodes = ojson::array();
      for (const LabDerpNode& n : opts.derp_nodes) {
        ojson j;
        j["region_id"] = n.region_id;
        j["hostname"] = n.hostname;
        j["port"] = n.port;
        j["use_tls"] = n.use_tls;
        j["priority"] = n.priority;
        if (!n.transport.empty()) j["transport"] = n.transport;
        nodes.push_back(std::move(j));
      }
      grant["derp_nodes"] = std::move(nodes);
    }
    if (!opts.stun_servers.empty()) {
      ojson st = ojson::array();
      for (const LabStunServer& v : opts.stun_servers)
        st.push_back({{"host", v.host}, {"port", v.port}});
      grant["stun_servers"] = std::move(st);
    }
    if (!opts.derp_udp_token.empty()) grant["derp_udp_token"] = opts.derp_udp_token;
    ojson qos;
    qos["max_bandwidth_mbps"] = opts.max_bandwidth_mbps;
    qos["max_rx_kbps"] = 0;
    qos["max_tx_kbps"] = 0;
    grant["qos_policy"] = std::move(qos);
    s->Send(grant.dump());

    BroadcastDiffLocked(m.pub, [&](const Member& viewer, ojson& add, ojson&, ojson&) {
      add.push_back(PeerJSON(viewer, m));
    });
    SendSnapLocked(m);
  }
  Record(std::move(line));
  if (old && old != s) old->Kick("dup");
}

// The close is always recorded. Only the member's current session clears it, broadcasts a delete
// of its key to the others and calls Notify; a session that was already replaced returns early,
// before any of that.
void ControlServer::Impl::OnLeave(const std::shared_ptr<MemberLink>& s, int code, bool by_server) {
  if (by_server) {
    Record(fmt::format("closed pub={} by=server code={}", s->pub(), code));
  } else {
    Record(fmt::format("close pub={} code={}", s->pub(), code));
  }
  {
    std::lock_guard l(mu);
    auto it = members.find(s->pub());
    if (it == members.end() || it->second.session != s) return;  // replaced by a newer session
    it->second.session.reset();
    BroadcastDiffLocked(s->pub(), {}, {}, ojson::array({s->pub()}));
  }
  Notify();
}

// Every message is recorded, truncated to kMaxRecordedMessage, but only "up" events act, and only
// from the member's current session. "resync" just resends the snapshot.
void ControlServer::Impl::OnMessage(const std::shared_ptr<MemberLink>& s, const std::string& text) {
  Record(fmt::format("msg pub={} {}", s->pub(),
                     std::string_view(text).substr(0, kMaxRecordedMessage)));
  json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("event") || j["event"] != "up") return;
  std::string kind = j.value("kind", json("")).is_string() ? j.value("kind", "") : "";
  Record(fmt::format("up pub={} kind={}", s->pub(), kind));
  std::lock_guard l(mu);
  auto it = members.find(s->pub());
  if (it == members.end() || it->second.session != s) return;
  Member& m = it->second;
  if (kind == "resync") {
    SendSnapLocked(m);
    return;
  }
  auto str_field = [&j](const char* k) {
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  // Every pair this member is part of may change, in both directions.
  std::map<std::string, std::pair<PairChoice, PairChoice>> before;
  for (const auto& [k, o] : members) {
    if (k != m.pub && o.session) before[k] = {PathFor(o, m), PathFor(m, o)};
  }
  // The report replaces the facts wholesale: a missing field becomes empty, and lan_cidrs keeps at
  // most 64 strings. Only local_ip and stun_mapped changes are saved, since those are the facts
  // written to the state file.
  std::string local_ip = str_field("local_ip"), stun_mapped = str_field("stun_mapped_endpoint");
  const bool changed = local_ip != m.local_ip || stun_mapped != m.stun_mapped;
  m.local_ip = std::move(local_ip);
  m.stun_mapped = std::move(stun_mapped);
  m.nat_type = str_field("nat_type");
  m.lan_cidrs.clear();
  if (j.contains("lan_cidrs") && j["lan_cidrs"].is_array()) {
    for (const json& c : j["lan_cidrs"]) {
      if (c.is_string() && m.lan_cidrs.size() < 64) m.lan_cidrs.push_back(c.get<std::string>());
    }
  }
  if (changed) SaveStateLocked();
  // Only what changed goes out: the endpoint alone, or the level with it.
  auto patch_of = [](const Member& peer, const PairChoice& was, const PairChoice& now) {
    ojson patch;
    if (was.level == now.level && was.endpoint == now.endpoint) return patch;
    patch["public_key"] = peer.pub;
    patch["selected_endpoint"] = now.endpoint;
    if (was.level != now.level) {
      patch["selection_level"] = now.level;
      patch["use_derp_fallback"] = IsRelayLevel(now.level);
    }
    return patch;
  };
  // The empty exclusion includes the reporting member. It gets patches for every peer whose path,
  // as it sees them, changed. Each other viewer captured in before gets at most one patch about
  // the reporting member.
  BroadcastDiffLocked("", [&](const Member& viewer, ojson&, ojson& update, ojson&) {
    if (viewer.pub == m.pub) {
      for (const auto& [k, was] : before) {
        const Member& o = members.at(k);
        if (ojson p = patch_of(o, was.second, PathFor(m, o)); !p.empty()) update.push_back(p);
      }
      return;
    }
    auto it = before.find(viewer.pub);
    if (it == before.end()) return;
    if (ojson p = patch_of(m, it->second.first, PathFor(viewer, m)); !p.empty()) {
      update.push_back(p);
    }
  });
}

// Pinning makes PathFor skip pair selection for this member from then on. An empty ep falls back
// to EndpointOf's derived endpoint. An unknown key fails without changes. Only a live member
// triggers a broadcast, and its patch is the same for every viewer.
Status ControlServer::Impl::DoSetLevel(const std::string& pub, const std::string& level,
                                       const std::string& ep) {
  std::lock_guard l(mu);
  auto it = members.find(pub);
  if (it == members.end()) return Failf("lab control: 未知成员 {}", pub);
  Member& m = it->second;
  m.level = level;
  m.endpoint_override = ep;
  m.pinned = true;
  if (m.session && m.session->live()) {
    ojson patch;
    patch["public_key"] = m.pub;
    patch["selected_endpoint"] = EndpointOf(m);
    patch["selection_level"] = m.level;
    patch["use_derp_fallback"] = IsRelayLevel(m.level);
    BroadcastDiffLocked(m.pub, {}, ojson::array({patch}), {});
  }
  return Ok();
}

// Returns the stored session under mu; it may already be not live.
std::shared_ptr<MemberLink> ControlServer::Impl::SessionOf(const std::string& pub) {
  std::lock_guard l(mu);
  auto it = members.find(pub);
  if (it == members.end() || !it->second.session) return nullptr;
  return it->second.session;
}

}  // namespace vorna::testbed
