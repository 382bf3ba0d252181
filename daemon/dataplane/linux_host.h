// The Linux host the program runs the client on: the WireGuard back-end this host has (chosen once
// here), its control, the forwarding rules and the data plane over them, owned together.
#pragma once

#include <memory>

#include "daemon/api/host.h"
#include "pkg/base/exec.h"

namespace vorna::daemon {

// `probe_backend`: probe like a daemon (may load the module) or only look (commands that must not
// change the host). `exec` runs the host commands; nullptr: the in-process `ip` answers
// (iproute::FastExec) and real programs for the rest. A host with neither back-end still gets the
// kernel one: its checks carry the texts that tell the user what is missing.
std::unique_ptr<Host> NewLinuxHost(bool probe_backend, ExecRunner* exec = nullptr);

}  // namespace vorna::daemon
