// Traffic shaping on the tunnel: there is none. Bandwidth policy is enforced by the relays, so the
// rate is only recorded; these calls make sure no qdisc is left on the interface.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/base/exec.h"

namespace vorna::daemon {

// Removes any root qdisc and logs the accounted rate. Never fails.
Status ApplyInterfaceQoS(ExecRunner& exec, const std::string& name, int mbps);
// Removes any root qdisc, silently.
void ClearInterfaceQoS(ExecRunner& exec, const std::string& name);

}  // namespace vorna::daemon
