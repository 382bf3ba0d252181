/*
 * Keeps overlay traffic forwardable through the host. A hold turns on global forwarding through
 * the hook and writes the per-interface forwarding switch under the proc root. It takes the
 * host-load unit once per process, then ensures the MSS clamp rules and, when forwarding is on,
 * one FORWARD accept rule. Every rule is checked with `iptables -C` and added only when missing.
 * In background mode jobs go onto a deque served by one worker thread. Drain waits until the queue
 * is empty and nothing is running, and the destructor lets queued jobs finish before joining.
 */
#include "daemon/dataplane/hostnet_linux.h"

#include <algorithm>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "pkg/base/thread_name.h"

namespace vorna::daemon {

namespace {

constexpr char kOverlay[] = "10.9.0.0/16";

std::vector<std::string> ForwardRule(const std::string& op, const std::string& name) {
  std::vector<std::string> argv = {"iptables", op, "FORWARD"};
  // `-I` needs a position, so the rule goes first in FORWARD; the `-C` check takes none.
  if (op == "-I") argv.push_back("1");
  argv.insert(argv.end(), {"-i", name, "-o", name, "-s", kOverlay, "-d", kOverlay, "-j", "ACCEPT"});
  return argv;
}

// The name becomes part of a /proc path: a name that could leave the conf directory is no
// interface name.
bool SafeIfname(const std::string& name) {
  // Rejects an empty name, "." and "..", and any slash.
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
    return v && str::TrimSpace(*v) == "1";
  };
  return h;
}

HostNet::HostNet(ExecRunner& exec, ForwardHooks hooks, std::string proc_sys_root, Rules rules)
    : exec_(exec),
      hooks_(std::move(hooks)),
      proc_sys_root_(std::move(proc_sys_root)),
      rules_(rules) {}

HostNet::~HostNet() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void HostNet::holdOverlayFwd(const std::string& name) {
  // Without the hook, forwarding counts as off, so only the MSS rules go in.
  bool forwarding = hooks_.try_enable_forward ? hooks_.try_enable_forward() : false;
  if (SafeIfname(name)) {
    std::string path = fs::Join(proc_sys_root_, "net/ipv4/conf/" + name + "/forwarding");
    (void)fs::WriteFile(path, "1\n", 0644);
  }
  bool expected = false;
  // The compare-and-swap lets only one call flip the flag, so the hold hook runs once until a
  // release.
  if (forwarding && held_.compare_exchange_strong(expected, true)) {
    if (hooks_.hold) hooks_.hold();
  }
  // An empty name only switches forwarding; there is no interface to write rules for.
  if (name.empty()) return;
  Job job{.name = name, .forward = forwarding};
  if (rules_ == Rules::kInline) {
    applyRules(job);
    return;
  }
  // Each rule is a program run of tens of milliseconds, and the interface carries traffic without
  // them: a join does not wait for them.
  {
    std::lock_guard lock(mu_);
    // A job identical to one still queued is dropped. A job being applied is no longer queued, so
    // it can be queued again.
    if (std::find(queue_.begin(), queue_.end(), job) != queue_.end()) return;
    queue_.push_back(std::move(job));
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  }
  cv_.notify_all();
}

void HostNet::Drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void HostNet::work() {
  SetThreadName("hostnet");
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Rules asked for before a stop still go in: the interface they belong to may outlive us.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Keeps Drain waiting while the job runs outside the lock.
    busy_ = true;
    lock.unlock();
    applyRules(job);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void HostNet::applyRules(const Job& job) {
  ensureOverlayTCPMSS(job.name);
  if (job.forward) ensureOverlayForward(job.name);
}

void HostNet::ReleaseOverlayFwd() {
  bool expected = true;
  // Releases only when held, so repeated releases call the hook once.
  if (held_.compare_exchange_strong(expected, false)) {
    if (hooks_.release) hooks_.release();
  }
}

void HostNet::ensureOverlayForward(const std::string& name) {
  if (exec_.Run(ForwardRule("-C", name)).ok()) return;
  (void)exec_.Run(ForwardRule("-I", name));
}

void HostNet::ensureOverlayTCPMSS(const std::string& name) {
  struct {
    const char* chain;
    const char* dir;
  } rules[] = {{"OUTPUT", "-o"}, {"INPUT", "-i"}};
  for (const auto& r : rules) {
    // The clamp is appended with `-A` for each direction only when its check misses.
    if (exec_.Run(MSSRule("-C", r.chain, r.dir, name)).ok()) continue;
    (void)exec_.Run(MSSRule("-A", r.chain, r.dir, name));
  }
}

}  // namespace vorna::daemon
