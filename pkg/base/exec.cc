/*
 * Starts external programs without a shell and collects their combined output, and provides a
 * recording fake for tests. RealExecRunner::Run builds the child's argv and environment, spawns it
 * in its own process group with stdin and stdout/stderr wired to two pipes, and writes the stdin
 * data. It then reads output until end of file or the deadline, and finally reaps the child. Every
 * spawn holds a SpawnInFlight, a shared lock on one process-wide shared mutex, so
 * AwaitSpawnsInFlight can take that mutex exclusively to wait for spawns begun earlier.
 * FakeExecRunner guards its rules, presence answers and call log with one mutex.
 */
#include "pkg/base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/base/strings.h"

extern char** environ;

namespace vorna {
namespace {

// A path counts only if it is a regular file this process may execute; a directory with the
// execute bit is rejected.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

class RealExecRunner : public ExecRunner {
 public:
  bool Has(const std::string& program) override {
    // A name containing a slash is checked as a path and never searched on PATH.
    if (program.find('/') != std::string::npos) return IsExecutableFile(program);
    const char* path = getenv("PATH");
    // When PATH is unset a fixed default list is searched; empty entries, such as the one in
    // "a::b", are skipped rather than meaning the current directory.
    std::string p = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    for (const auto& dir : str::Split(p, ":")) {
      if (!dir.empty() && IsExecutableFile(dir + "/" + program)) return true;
    }
    return false;
  }

  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& opts) override {
    ExecResult res;
    // An empty argv is reported as a start failure before any pipe is created.
    if (argv.empty()) {
      res.started = false;
      res.exit_code = -1;
      res.output = "empty command";
      return res;
    }
    int out[2];
    int in[2] = {-1, -1};
    // Both pipes are close-on-exec; the dup2 actions below give the child copies on descriptors 0,
    // 1 and 2 without that flag, so only those survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) return StartFailure(strerror(errno));
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return StartFailure(strerror(errno));
    }
    std::vector<std::string> envs;
    for (char** e = environ; e && *e; ++e) envs.emplace_back(*e);
    for (const auto& add : opts.env) {
      // Each extra entry replaces any inherited entry of the same name: for "LANG=C" the prefix
      // "LANG=" removes the inherited LANG before the new entry is appended.
      auto name = add.substr(0, add.find('=') + 1);
      std::erase_if(envs, [&](const std::string& s) { return s.starts_with(name); });
      envs.push_back(add);
    }
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // posix_spawn shares our memory until the exec instead of copying the page tables as fork
    // does: starting a program costs the same in a large process as in a small one, and the
    // child holds copies of our descriptors for microseconds only. It returns once the exec has
    // happened, with the exec's error if it failed.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Standard error shares the output pipe with standard output, so both arrive interleaved in
    // one buffer.
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that a time-out kills whatever it started too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc;
    {
      const SpawnInFlight spawning;
      // The shared lock covers only posix_spawnp, which returns after the exec has happened or
      // failed.
      rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end of the output pipe, or read would never see end of file;
    // its read end of the input pipe is dropped likewise.
    close(out[1]);
    close(in[0]);
    if (rc != 0) {
      close(out[0]);
      close(in[1]);
      // posix_spawnp returns its error code instead of setting errno, so rc is what gets
      // formatted.
      return StartFailure(fmt::format("exec: \"{}\": {}", argv[0], strerror(rc)));
    }
    if (!opts.stdin_data.empty()) {
      // Small inputs only (a password, a config snippet): a pipe buffer holds them.
      ssize_t w = write(in[1], opts.stdin_data.data(), opts.stdin_data.size());
      (void)w;
    }
    // Closing the write end gives the child end of file on its standard input, also when no data
    // was given.
    close(in[1]);

    // With a zero timeout this deadline is never consulted and poll waits without limit.
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    char buf[4096];
    while (true) {
      int wait_ms = -1;
      if (opts.timeout.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          // A negative pid signals the whole process group created by POSIX_SPAWN_SETPGROUP; the
          // child itself is also signalled directly.
          kill(-pid, SIGKILL);
          kill(pid, SIGKILL);
          res.timed_out = true;
          break;
        }
        wait_ms = int(left.count());
      }
      struct pollfd pfd {out[0], POLLIN, 0};
      int pr = poll(&pfd, 1, wait_ms);
      if (pr < 0 && errno == EINTR) continue;
      // A poll time-out returns 0 and loops back, so the deadline check above fires.
      if (pr <= 0) continue;
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // End of file comes only once every holder of the write end, including descendants that
      // inherited the output, has closed it.
      if (r <= 0) break;
      res.output.append(buf, size_t(r));
    }
    close(out[0]);
    int status = 0;
    // The child is reaped on every path, also after a kill, so no zombie is left.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A killed child, or one ended by a signal, reports -1 rather than a status.
    if (res.timed_out) {
      res.exit_code = -1;
    } else if (WIFEXITED(status)) {
      res.exit_code = WEXITSTATUS(status);
    } else {
      res.exit_code = -1;
    }
    return res;
  }

 private:
  static ExecResult StartFailure(std::string why) {
    ExecResult r;
    r.started = false;
    r.exit_code = -1;
    r.output = std::move(why);
    return r;
  }
};

}  // namespace

namespace {
std::shared_mutex& SpawnGate() {
  static std::shared_mutex gate;
  return gate;
}
}  // namespace

SpawnInFlight::SpawnInFlight() : lock_(SpawnGate()) {}

// The exclusive lock is released as soon as it is acquired; acquiring it means no SpawnInFlight
// that was held when the call began is still held.
void AwaitSpawnsInFlight() { std::unique_lock wait(SpawnGate()); }

ExecRunner& RealExec() {
  static RealExecRunner runner;
  return runner;
}

ExecResult FakeExecRunner::Run(const std::vector<std::string>& argv, const ExecOptions&) {
  std::lock_guard lock(mu_);
  calls_.push_back(argv);
  const ExecResult* best = nullptr;
  size_t best_len = 0;
  for (const auto& [prefix, result] : rules_) {
    // Rules longer than the call, or shorter than the best match so far, are skipped; among
    // matches of equal length the later-added rule wins. Example: rules [ip] and [ip, link] both
    // match "ip link set", and [ip, link] wins.
    if (prefix.size() > argv.size() || (best && prefix.size() < best_len)) continue;
    if (std::equal(prefix.begin(), prefix.end(), argv.begin())) {
      best = &result;
      best_len = prefix.size();
    }
  }
  // No match yields a default ExecResult: started, exit code 0, empty output.
  return best ? *best : ExecResult{};
}

bool FakeExecRunner::Has(const std::string& program) {
  std::lock_guard lock(mu_);
  auto it = has_.find(program);
  // A program never given to SetHas counts as present.
  return it == has_.end() ? true : it->second;
}

void FakeExecRunner::On(std::vector<std::string> argv_prefix, ExecResult result) {
  std::lock_guard lock(mu_);
  rules_.emplace_back(std::move(argv_prefix), std::move(result));
}

void FakeExecRunner::SetHas(const std::string& program, bool present) {
  std::lock_guard lock(mu_);
  has_[program] = present;
}

std::vector<std::vector<std::string>> FakeExecRunner::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeExecRunner::CallLines() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(str::Join(c, " "));
  return out;
}

void FakeExecRunner::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace vorna
