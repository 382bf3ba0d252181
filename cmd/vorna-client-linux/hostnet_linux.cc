/*
 * Sets up host forwarding for the overlay tunnel. holdOverlayFwd switches on global and
 * per-interface IPv4 forwarding through /proc, takes the hook hold the first time forwarding is
 * on, and adds iptables FORWARD and TCPMSS rules for the interface. Each rule is checked with -C
 * before it is added. ReleaseOverlayFwd calls the release hook only when this object took the
 * hold.
 */
#include "cmd/vorna-client-linux/hostnet_linux.h"

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"

namespace vorna::daemon {

namespace {

constexpr char kOverlay[] = "10.9.0.0/16";

std::vector<std::string> ForwardRule(const std::string& op, const std::string& name) {
  std::vector<std::string> argv = {"iptables", op, "FORWARD"};
  // The rule is inserted at position 1 so the accept comes before the other FORWARD rules, while
  // the -C check is built without a position.
  if (op == "-I") argv.push_back("1");
  argv.insert(argv.end(), {"-i", name, "-o", name, "-s", kOverlay, "-d", kOverlay, "-j", "ACCEPT"});
  return argv;
}

// The name becomes part of a /proc path: a name that could leave the conf directory is no
// interface name.
bool SafeIfname(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::vector<std::string> MSSRule(const char* op, const char* chain, const char* dir,
                                 const std::string& name) {
  return {"iptables", "-t",  "mangle", op,       chain,
          dir,        name,  "-p",     "tcp",    "--tcp-flags",
          "SYN,RST",  "SYN", "-j",     "TCPMSS", "--clamp-mss-to-pmtu"};
}

}  // namespace

ForwardHooks ProcForwardHooks(const std::string& proc_sys_root) {
  ForwardHooks h;
  std::string path = fs::Join(proc_sys_root, "net/ipv4/ip_forward");
  h.try_enable_forward = [path] {
    (void)fs::WriteFile(path, "1\n", 0644);
    Result<std::string> v = fs::ReadFile(path);
    // The write's result is ignored: forwarding counts as on only if the file then reads back "1"
    // once trimmed.
    return v && str::TrimSpace(*v) == "1";
  };
  return h;
}

HostNet::HostNet(ExecRunner& exec, ForwardHooks hooks, std::string proc_sys_root)
    : exec_(exec), hooks_(std::move(hooks)), proc_sys_root_(std::move(proc_sys_root)) {}

void HostNet::holdOverlayFwd(const std::string& name) {
  bool forwarding = hooks_.try_enable_forward ? hooks_.try_enable_forward() : false;
  if (SafeIfname(name)) {
    std::string path = fs::Join(proc_sys_root_, "net/ipv4/conf/" + name + "/forwarding");
    (void)fs::WriteFile(path, "1\n", 0644);
  }
  bool expected = false;
  // The hook hold runs only when forwarding is on and held_ flips from false to true, so repeated
  // calls take a single hold.
  if (forwarding && held_.compare_exchange_strong(expected, true)) {
    if (hooks_.hold) hooks_.hold();
  }
  if (!name.empty()) {
    ensureOverlayTCPMSS(name);
    // The MSS clamp is added for any non-empty name, the FORWARD accept only when forwarding is
    // on.
    if (forwarding) ensureOverlayForward(name);
  }
}

void HostNet::ReleaseOverlayFwd() {
  bool expected = true;
  if (held_.compare_exchange_strong(expected, false)) {
    if (hooks_.release) hooks_.release();
  }
}

void HostNet::ensureOverlayForward(const std::string& name) {
  // -C succeeds when the rule already exists, so repeated calls leave one copy; a failed insert is
  // ignored.
  if (exec_.Run(ForwardRule("-C", name)).ok()) return;
  (void)exec_.Run(ForwardRule("-I", name));
}

void HostNet::ensureOverlayTCPMSS(const std::string& name) {
  struct {
    const char* chain;
    const char* dir;
  } rules[] = {{"OUTPUT", "-o"}, {"INPUT", "-i"}};
  for (const auto& r : rules) {
    if (exec_.Run(MSSRule("-C", r.chain, r.dir, name)).ok()) continue;
    (void)exec_.Run(MSSRule("-A", r.chain, r.dir, name));
  }
}

}  // namespace vorna::daemon
