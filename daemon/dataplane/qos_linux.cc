/*
 * Both calls run one "tc qdisc del" on the interface; apply also logs the rate and always returns
 * Ok.
 */
#include "daemon/dataplane/qos_linux.h"

#include "pkg/base/log.h"

namespace vorna::daemon {

// tc fails when no root qdisc exists, and that result is ignored.
void ClearInterfaceQoS(ExecRunner& exec, const std::string& name) {
  (void)exec.Run({"tc", "qdisc", "del", "dev", name, "root"});
}

Status ApplyInterfaceQoS(ExecRunner& exec, const std::string& name, int mbps) {
  ClearInterfaceQoS(exec, name);
  logInfo("QoS: 记账 {} Mbps，不套 {}（限速在管控 DERP 传输）", mbps, name);
  return Ok();
}

}  // namespace vorna::daemon
