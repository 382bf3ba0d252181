#include "daemon/dataplane/linux_host.h"

#include "daemon/dataplane/dataplane_linux.h"
#include "daemon/dataplane/hostnet_linux.h"
#include "pkg/envcap/envcap.h"
#include "pkg/hostload/hostload.h"
#include "pkg/iproute/iproute.h"
#include "pkg/wg/control.h"

namespace vorna::daemon {
namespace {

// Answers every command as not started: the back-end choice then only looks, and never loads
// modules or adds trial links.
class LookOnlyExec : public ExecRunner {
 public:
  ExecResult Run(const std::vector<std::string>&, const ExecOptions&) override {
    return ExecResult{.exit_code = -1, .started = false};
  }
  bool Has(const std::string& program) override { return RealExec().Has(program); }
};

wg::Backend ToWG(envcap::WGBackend b) {
  return b == envcap::WGBackend::kUserspace ? wg::Backend::kUserspace : wg::Backend::kKernel;
}

// What the data plane works over; a base of LinuxHost so that it is built before the data plane
// and outlives it.
struct HostParts {
  std::unique_ptr<wg::Control> control;
  std::unique_ptr<HostNet> hostnet;
};

class LinuxHost : private HostParts, public Dataplane {
 public:
  LinuxHost(HostParts parts, wg::Backend backend, ExecRunner& exec)
      : HostParts(std::move(parts)),
        Dataplane(DataplaneEnv{.backend = backend,
                               .exec = exec,
                               .control = *control,
                               .hostnet = *hostnet,
                               .clock = RealClock(),
                               .launcher = &RealLauncher()}) {}
};

}  // namespace

std::unique_ptr<Host> NewLinuxHost(bool probe_backend, ExecRunner* exec) {
  Result<envcap::WGBackend> b;
  if (probe_backend) {
    b = envcap::ChooseWGBackend(RealExec());
  } else {
    LookOnlyExec look;
    b = envcap::ChooseWGBackend(look);
  }
  wg::Backend backend = b ? ToWG(*b) : wg::Backend::kKernel;
  // The join's `ip` commands are answered in-process (see iproute.h); the rest run as before.
  ExecRunner& run = exec != nullptr ? *exec : iproute::FastExec();
  HostParts parts;
  parts.control = wg::NewControl(backend);
  parts.hostnet = std::make_unique<HostNet>(
      run,
      ForwardHooks{.try_enable_forward = [] { return hostload::TryEnableForward(); },
                   .hold = [] { hostload::HoldOverlayForwarding(); },
                   .release = [] { hostload::ReleaseOverlayForwarding(); }},
      "/proc/sys", HostNet::Rules::kBackground);
  return std::make_unique<LinuxHost>(std::move(parts), backend, run);
}

}  // namespace vorna::daemon
