#include <cstdio>
#include <cstdlib>

#include "cmd/vorna-client-linux/cli.h"

int main(int argc, char** argv) {
  int rc = vorna::daemon::RunMain(argc, argv);
  // Background tasks such as the nightly log clean-up live as long as the process; ending without
  // static teardown keeps them from running into destroyed globals on the way out.
  std::fflush(nullptr);
  std::quick_exit(rc);
}
