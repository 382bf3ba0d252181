// vorna-lab-derpudp: the lab UDP relay server as a program. Prints one JSON line with its ports on
// standard output once it is bound, then one line per event (see relay_server.h), and stops on
// SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/strings.h"
#include "testbed/derpudp/relay_server.h"
#include "testbed/lab_program.h"

namespace {

constexpr char kUsage[] =
    "usage: vorna-lab-derpudp [flags]\n"
    "  --listen HOST:PORT            relay UDP port (default 127.0.0.1:0)\n"
    "  --control-listen HOST:PORT    control API, \"\" = off (default 127.0.0.1:0)\n"
    "  --token HEX                   token accepted for every key id (repeatable)\n"
    "  --member KEYID=HEX            token accepted for one key id only (repeatable)\n"
    "  --auth-ttl S                  how long an AUTH binds a key id (default 30)\n"
    "  --stun                        also answer STUN Binding requests on the relay port\n";

}  // namespace

int main(int argc, char** argv) {
  vorna::testbed::RelayServerOptions o;
  // Makes the server print each event line to stdout after the ready line.
  o.print = true;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& f = args[i];
    if (f == "-h" || f == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // --stun is the only flag without a value, so it is handled before the missing-value check.
    if (f == "--stun") {
      o.answer_stun = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "missing value for %s\n%s", f.c_str(), kUsage);
      return 2;
    }
    const std::string& v = args[++i];
    bool ok = true;
    if (f == "--listen") {
      o.listen = v;
    } else if (f == "--control-listen") {
      o.control_listen = v;
    } else if (f == "--token") {
      // Each repeated --token adds a token; its hex form is checked when Start parses it, and a
      // bad one makes Start fail.
      o.tokens.push_back(v);
    } else if (f == "--member") {
      // The value is split at its first '=', so "ab=HEX" gives key id ab; an empty key id is
      // refused, and a later --member for the same id replaces the earlier one.
      size_t eq = v.find('=');
      ok = eq != std::string::npos && eq > 0;
      if (ok) o.members[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (f == "--auth-ttl") {
      auto n = vorna::str::ParseInt(v);
      // The accepted range is 1 to 86399 seconds; anything outside it, or text that is not a
      // number, is a bad value.
      ok = n && *n > 0 && *n < 86400;
      if (ok) o.auth_ttl_s = static_cast<int>(*n);
    } else {
      std::fprintf(stderr, "unknown flag %s\n%s", f.c_str(), kUsage);
      return 2;
    }
    // Bad values, like unknown flags and missing values, exit with status 2, while a failed Start
    // exits 1.
    if (!ok) {
      std::fprintf(stderr, "bad value for %s: %s\n", f.c_str(), v.c_str());
      return 2;
    }
  }

  const sigset_t stop = vorna::testbed::BlockStopSignals();

  auto srv = vorna::testbed::RelayServer::Start(o);
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().text().c_str());
    return 1;
  }
  // Keys stay in insertion order in the ready line; control_port is 0 when the control API is off.
  nlohmann::ordered_json ready;
  ready["port"] = (*srv)->port();
  ready["control_port"] = (*srv)->control_port();
  return vorna::testbed::PrintReadyAndServe(**srv, stop, ready);
}
