// vorna-lab-control: the lab control server as a program. Prints one JSON line with its ports on
// standard output once it accepts connections, and stops on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/strings.h"
#include "testbed/control/control_server.h"
#include "testbed/lab_program.h"

namespace {

constexpr char kUsage[] =
    "usage: vorna-lab-control [flags]\n"
    "  --listen HOST:PORT            signalling + HTTP endpoints (default 127.0.0.1:0)\n"
    "  --control-listen HOST:PORT    control API, \"\" = off (default 127.0.0.1:0)\n"
    "  --tls-cert FILE --tls-key FILE   serve --listen over TLS\n"
    "  --token TOKEN                 accepted network token (repeatable; none = any VORNA_NET_ "
    "token)\n"
    "  --subnet CIDR                 member subnet (default 10.9.0.0/24)\n"
    "  --keepalive S  --grace S      hello values (default 25, 10)\n"
    "  --session-idle S              drop a session silent for S seconds (default never)\n"
    "  --clock-offset S              server clock = real clock + S\n"
    "  --signature-window S          accepted timestamp skew (default 300)\n"
    "  --center-pub KEY --center-endpoint HOST:PORT\n"
    "  --mtu N  --persistent-keepalive S  --max-bandwidth MBPS\n"
    "  --derp REGION,HOST,PORT,TLS(0|1),PRIORITY[,TRANSPORT]   relay node (repeatable)\n"
    "  --stun HOST:PORT              STUN server (repeatable)\n"
    "  --derp-udp-token HEX  --default-level LEVEL\n"
    "  --pair-policy RELAY_LEVEL     level per member pair from their facts, RELAY_LEVEL where no\n"
    "                                direct path fits\n"
    "  --update-dir DIR  --feedback-dir DIR\n"
    "  --state-file FILE             keep handed-out addresses across restarts\n";

// Wraps the library parser in an out-parameter form that the flag handlers can chain with &&. The
// out value is left untouched on failure.
bool ParseInt(const std::string& s, int64_t* out) {
  auto v = vorna::str::ParseInt(s);
  if (!v) return false;
  *out = *v;
  return true;
}

}  // namespace

// Reads flags as name/value pairs into the options, starts the server, reports its addresses as
// one JSON line and serves until a stop signal. Exit status 2 means a bad command line and 1 a
// failed start.
int main(int argc, char** argv) {
  vorna::testbed::ControlServerOptions o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& f = args[i];
    // Help is checked before the value check because it is the only flag that takes no value.
    if (f == "-h" || f == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every other flag needs a following argument, so a flag at the end of the line fails here.
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "missing value for %s\n%s", f.c_str(), kUsage);
      return 2;
    }
    // The pre-increment consumes the value, so the loop's own increment moves on to the next flag.
    const std::string& v = args[++i];
    int64_t n = 0;
    bool ok = true;
    // The lambda stores into a field of any integer type by casting the parsed value. On a parse
    // failure it stores the zero already in n; this never matters, because ok is then false and
    // main exits below.
    auto num = [&](auto* field) {
      ok = ParseInt(v, &n);
      *field = static_cast<std::remove_reference_t<decltype(*field)>>(n);
    };
    if (f == "--listen")
      o.listen = v;
    else if (f == "--control-listen")
      o.control_listen = v;
    else if (f == "--tls-cert")
      o.tls_cert_file = v;
    else if (f == "--tls-key")
      o.tls_key_file = v;
    else if (f == "--token")
      o.tokens.push_back(v);
    else if (f == "--subnet")
      o.subnet = v;
    else if (f == "--keepalive")
      num(&o.keepalive_s);
    else if (f == "--grace")
      num(&o.grace_s);
    else if (f == "--session-idle")
      num(&o.session_idle_s);
    else if (f == "--clock-offset")
      num(&o.clock_offset_s);
    else if (f == "--signature-window")
      num(&o.signature_window_s);
    else if (f == "--center-pub")
      o.center_pub = v;
    else if (f == "--center-endpoint")
      o.center_endpoint = v;
    else if (f == "--mtu")
      num(&o.mtu);
    else if (f == "--persistent-keepalive")
      num(&o.persistent_keepalive);
    else if (f == "--max-bandwidth")
      num(&o.max_bandwidth_mbps);
    else if (f == "--derp-udp-token")
      o.derp_udp_token = v;
    else if (f == "--default-level")
      o.default_level = v;
    else if (f == "--pair-policy")
      o.pair_relay_level = v;
    else if (f == "--update-dir")
      o.update_dir = v;
    else if (f == "--feedback-dir")
      o.feedback_dir = v;
    else if (f == "--state-file")
      o.state_file = v;
    else if (f == "--stun") {
      // The last colon splits host from port, so "[::1]:3478" keeps the bracketed host "[::1]" and
      // port 3478.
      size_t c = v.rfind(':');
      int64_t port = 0;
      ok = c != std::string::npos && ParseInt(v.substr(c + 1), &port);
      if (ok) o.stun_servers.push_back({v.substr(0, c), static_cast<int>(port)});
    } else if (f == "--derp") {
      auto p = vorna::str::Split(v, ",");
      int64_t port = 0, tls = 0, prio = 0;
      // A relay takes five fields, or six with a transport: "r1,relay,443,1,10" gives port 443,
      // TLS on, priority 10 and an empty transport. Any nonzero TLS field turns TLS on.
      ok = (p.size() == 5 || p.size() == 6) && ParseInt(p[2], &port) && ParseInt(p[3], &tls) &&
           ParseInt(p[4], &prio);
      if (ok) {
        o.derp_nodes.push_back({p[0], p[1], static_cast<int>(port), tls != 0,
                                static_cast<int>(prio), p.size() == 6 ? p[5] : ""});
      }
    } else {
      std::fprintf(stderr, "unknown flag %s\n%s", f.c_str(), kUsage);
      return 2;
    }
    // One check after the dispatch covers numeric, --stun and --derp failures alike.
    if (!ok) {
      std::fprintf(stderr, "bad value for %s: %s\n", f.c_str(), v.c_str());
      return 2;
    }
  }

  // Called before Start, so the signals are blocked before any server thread exists; POSIX threads
  // inherit the signal mask of the thread that creates them. The returned set is handed to
  // PrintReadyAndServe.
  const sigset_t stop = vorna::testbed::BlockStopSignals();

  auto srv = vorna::testbed::ControlServer::Start(o);
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().text().c_str());
    return 1;
  }
  // ordered_json keeps keys in insertion order, so the ready line lists port, control_port,
  // base_url, update_dir and feedback_dir in that order.
  nlohmann::ordered_json ready;
  ready["port"] = (*srv)->port();
  ready["control_port"] = (*srv)->control_port();
  ready["base_url"] = (*srv)->BaseURL();
  ready["update_dir"] = (*srv)->update_dir();
  ready["feedback_dir"] = (*srv)->feedback_dir();
  return vorna::testbed::PrintReadyAndServe(**srv, stop, ready);
}
