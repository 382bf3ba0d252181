// vorna-lab-derp: the lab TCP relay server as a program. Prints one JSON line with its ports on
// standard output once it accepts connections, then one line per Received() event, and stops on
// SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testbed/derp/derp_server.h"
#include "testbed/lab_program.h"

namespace {

// Printed on stdout for -h or --help, and on stderr after a usage error.
constexpr char kUsage[] =
    "usage: vorna-lab-derp [flags]\n"
    "  --listen HOST:PORT           plain TCP relay, \"\" = off (default 127.0.0.1:0)\n"
    "  --tls-listen HOST:PORT       TLS relay, \"\" = off (default off)\n"
    "  --tls-cert FILE --tls-key FILE   certificate chain and key for --tls-listen\n"
    "  --control-listen HOST:PORT   control API, \"\" = off (default 127.0.0.1:0)\n"
    "  --server-info TEXT           text of the server-info frame (default vorna-lab-derp)\n";

}  // namespace

int main(int argc, char** argv) {
  vorna::testbed::DerpServerOptions o;
  // Every Received() line is also printed, and these lines are what the program writes after the
  // ready line.
  o.echo = true;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& f = args[i];
    if (f == "-h" || f == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every flag other than the help flags takes the next argument as its value; a flag with
    // nothing after it exits with status 2.
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "missing value for %s\n%s", f.c_str(), kUsage);
      return 2;
    }
    const std::string& v = args[++i];
    if (f == "--listen") {
      o.listen = v;
    } else if (f == "--tls-listen") {
      o.tls_listen = v;
    } else if (f == "--tls-cert") {
      o.tls_cert_file = v;
    } else if (f == "--tls-key") {
      o.tls_key_file = v;
    } else if (f == "--control-listen") {
      o.control_listen = v;
    } else if (f == "--server-info") {
      o.server_info = v;
    } else {
      // An unknown flag also exits 2, while a failed Start exits 1.
      std::fprintf(stderr, "unknown flag %s\n%s", f.c_str(), kUsage);
      return 2;
    }
  }

  const sigset_t stop = vorna::testbed::BlockStopSignals();
  // Ignoring SIGPIPE makes a write to a closed connection fail with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  auto srv = vorna::testbed::DerpServer::Start(o);
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().text().c_str());
    return 1;
  }
  // ordered_json keeps insertion order, so the ready line reads port, tls_port, control_port; a
  // listener that is off reports 0.
  nlohmann::ordered_json ready;
  ready["port"] = (*srv)->port();
  ready["tls_port"] = (*srv)->tls_port();
  ready["control_port"] = (*srv)->control_port();
  return vorna::testbed::PrintReadyAndServe(**srv, stop, ready);
}
