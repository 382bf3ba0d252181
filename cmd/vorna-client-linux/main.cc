#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmd/vorna-client-linux/cli.h"
#include "cmd/vorna-client-linux/run_command.h"
#include "daemon/loop/daemon.h"
#include "daemon/updater/update_residues.h"
#include "pkg/base/log.h"

namespace {

bool runsDaemon(int argc, char** argv) {
  if (argc < 2) return true;
  std::string_view cmd = argv[1];
  return cmd == "run" || cmd == "connect";
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output or a peer that went away must surface as a write error, not end the
  // daemon.
  signal(SIGPIPE, SIG_IGN);
  int rc = 0;
  if (runsDaemon(argc, argv)) {
    // The daemon's twenty-odd threads mostly sleep and allocate little: one malloc arena per
    // thread would keep a partly used heap for each of them. Two arenas and a lower trim
    // threshold give freed memory back instead of keeping it resident for a burst that is over.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024);
    // Before the logger's threads start, so only the daemon's signal task receives the stop
    // signals.
    vorna::daemon::BlockStopSignals();
    vorna::daemon::initLogger();
    vorna::daemon::CleanupUpdateResidues();
    if (auto s = vorna::daemon::cmdRunDaemon(); !s) {
      vorna::logErr("{}", s.error());
      rc = 1;
    }
  } else {
    rc = vorna::daemon::RunMain(argc, argv);
  }
  // Background tasks such as the nightly log clean-up live as long as the process; ending without
  // static teardown keeps them from running into destroyed globals on the way out.
  std::fflush(nullptr);
  std::quick_exit(rc);
}
