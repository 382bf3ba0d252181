/*
 * Guards the web admin login. It makes, stores and compares the one-time setup code, parses peer
 * addresses and Host/Origin authorities, and throttles failed logins per source address and across
 * all sources. Begin checks a per-source record and the shared global_ record under mu_. It either
 * returns a refused Attempt or counts the attempt as checking. The Attempt later reports Failed or
 * Succeeded, or Dropped from its destructor, through Finish; only failures reach Fail, which sets
 * the waits. Blocked reads the same records without counting anything.
 */
#include "pkg/webadmin/guard.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/webadmin/password.h"

namespace vorna::webadmin {
namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32 characters
// Counts code characters only; the dash added at the midpoint makes the written code 11 characters
// long.
constexpr size_t kCodeLen = 10;

// Drops dashes and whitespace and upper-cases the rest, so "abcde fghjk" and "ABCDE-FGHJK" both
// become "ABCDEFGHJK".
std::string NormalizeCode(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '-' || std::isspace(static_cast<unsigned char>(ch))) continue;
    out += char(std::toupper(static_cast<unsigned char>(ch)));
  }
  return out;
}

// The copy gives inet_pton a NUL-terminated string; buf is sized for either family, and IPv6 must
// come without brackets, as SplitAuthority leaves it.
bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// "host[:port]" or "[v6][:port]" -> lower-cased host and port text ("" when absent).
std::pair<std::string, std::string> SplitAuthority(std::string_view a) {
  a = str::TrimSpace(a);
  std::string host, port;
  if (a.starts_with("[")) {
    auto close = a.find(']');
    // An unclosed bracket returns the whole text as the host, not lower-cased, which then matches
    // no allowed name.
    if (close == std::string_view::npos) return {std::string(a), ""};
    host = std::string(a.substr(1, close - 1));
    // Text after "]" counts as a port only when it starts with ':'; anything else there is
    // ignored.
    if (close + 1 < a.size() && a[close + 1] == ':') port = std::string(a.substr(close + 2));
  } else if (auto colon = a.rfind(':'); colon != std::string_view::npos && a.find(':') == colon) {
    host = std::string(a.substr(0, colon));
    port = std::string(a.substr(colon + 1));
  } else {
    host = std::string(a);
  }
  return {str::ToLower(host), port};
}

httpd::Response JSONStatus(int status, std::string_view error) {
  httpd::Response r;
  httpd::WriteJSONStatus(r, status, {{"ok", false}, {"error", error}});
  return r;
}

}  // namespace

// Each random byte picks one character, with the dash inserted before index 5. If RAND_bytes
// fails, an error is returned instead of a code.
Result<std::string> NewSetupCode() {
  unsigned char bytes[kCodeLen];
  if (RAND_bytes(bytes, int(sizeof bytes)) != 1) return Failf("读取随机数失败");
  std::string code;
  for (size_t i = 0; i < kCodeLen; ++i) {
    if (i == kCodeLen / 2) code += '-';
    code += kCodeAlphabet[bytes[i] % kCodeAlphabet.size()];  // 256 = 8 * 32: uniform
  }
  return code;
}

bool SetupCodeMatches(std::string_view given, std::string_view code) {
  std::string a = NormalizeCode(given), b = NormalizeCode(code);
  // The length check must come first because CRYPTO_memcmp compares a fixed count. An empty stored
  // code rejects every input, even an empty one.
  if (b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status WriteSetupCode(const std::string& config_dir, std::string_view code) {
  // The directory is made 0700 before the file is written 0600; the trailing newline is trimmed
  // again by ReadSetupCode.
  if (auto s = fs::MkdirAll(config_dir, 0700); !s) return s;
  return fs::ReplaceFile(fs::Join(config_dir, kSetupCodeFile), std::string(code) + "\n", 0600);
}

std::string ReadSetupCode(const std::string& config_dir) {
  auto text = fs::ReadFile(fs::Join(config_dir, kSetupCodeFile));
  // A missing or unreadable file yields "", which SetupCodeMatches treats as matching nothing.
  if (!text) return "";
  return std::string(str::TrimSpace(*text));
}

void RemoveSetupCode(const std::string& config_dir) {
  (void)fs::Remove(fs::Join(config_dir, kSetupCodeFile));
}

std::string SetupCodeStatusLine(const std::string& config_dir, std::string_view sealed_password) {
  // Once HasPassword reports a password, no code is shown even if the file still exists.
  if (HasPassword(sealed_password)) return "";
  std::string code = ReadSetupCode(config_dir);
  if (code.empty()) return "";
  return fmt::format("ui_setup_code: {}\n", code);
}

std::string SourceIP(std::string_view remote_addr) {
  std::string_view a = remote_addr;
  if (a.starts_with("[")) {
    auto close = a.find(']');
    return std::string(close == std::string_view::npos ? a : a.substr(1, close - 1));
  }
  auto colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(':') == colon) a = a.substr(0, colon);
  return std::string(a);
}

bool IsLoopbackSource(std::string_view remote_addr) {
  std::string ip = SourceIP(remote_addr);
  if (ip.starts_with("::ffff:")) ip = ip.substr(7);
  unsigned char v4[4];
  if (inet_pton(AF_INET, ip.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, ip.c_str(), v6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(v6, v6 + 16, kLoop);
  }
  return false;
}

LoginThrottle::LoginThrottle(Clock& clock) : LoginThrottle(clock, Options{}) {}
LoginThrottle::LoginThrottle(Clock& clock, Options opts) : clock_(clock), opts_(opts) {}

// failures is in time order because it is only appended with monotonic now, so popping from the
// front drops exactly the entries older than window.
void LoginThrottle::Prune(std::deque<MonoTime>& q, MonoTime now) {
  while (!q.empty() && now - q.front() > opts_.window) q.pop_front();
}

// Reports only waits already running, the larger of the source's and, for non-loopback peers, the
// global one. It neither prunes nor counts, so it never gives the refusal Begin makes for too many
// attempts in flight.
std::optional<Duration> LoginThrottle::Blocked(std::string_view remote_addr) {
  MonoTime now = clock_.Mono();
  std::lock_guard lock(mu_);
  Duration left{};
  if (auto it = sources_.find(SourceIP(remote_addr));
      it != sources_.end() && it->second.until > now) {
    left = it->second.until - now;
  }
  if (!IsLoopbackSource(remote_addr) && global_.until > now) {
    left = std::max<Duration>(left, global_.until - now);
  }
  if (left <= Duration::zero()) return std::nullopt;
  return left;
}

LoginThrottle::Attempt LoginThrottle::Begin(std::string_view remote_addr) {
  MonoTime now = clock_.Mono();
  std::string ip = SourceIP(remote_addr);
  bool loopback = IsLoopbackSource(remote_addr);
  std::lock_guard lock(mu_);
  // The wait the attempts being checked would earn if they all fail: what a sender who waited
  // for their answers would be told.
  auto next_wait = [&](const Source& s) {
    return s.wait == Duration::zero() || s.failures.empty()
               ? opts_.first_wait
               : std::min<Duration>(s.wait * 2, opts_.max_wait);
  };
  // After pruning, room is the number of failures still allowed before the limit, at least 1.
  // Example: with max 5 and 3 failures in the window, room is 2, so a third attempt while two are
  // checking is refused with next_wait.
  auto refusal = [&](Source& s, int max) -> std::optional<Duration> {
    if (s.until > now) return s.until - now;
    Prune(s.failures, now);
    int room = std::max(1, max - int(s.failures.size()));
    if (s.checking >= room) return next_wait(s);
    return std::nullopt;
  };
  auto it = sources_.find(ip);
  std::optional<Duration> left;
  // A source with no record is never refused by its own limit, only by the global one.
  if (it != sources_.end()) left = refusal(it->second, opts_.max_failures);
  if (!loopback) {
    if (auto g = refusal(global_, opts_.global_max_failures)) {
      left = std::max<Duration>(left.value_or(Duration::zero()), *g);
    }
  }
  // A refused Attempt has no owner, so dropping it reports nothing.
  if (left) return Attempt(nullptr, std::move(ip), loopback, left);
  if (it == sources_.end()) {
    // When the map is full, idle entries are swept: those with no failures in the window, no
    // running wait and nothing checking.
    if (sources_.size() >= opts_.max_sources) {
      for (auto j = sources_.begin(); j != sources_.end();) {
        Prune(j->second.failures, now);
        bool idle = j->second.failures.empty() && j->second.until <= now && !j->second.checking;
        j = idle ? sources_.erase(j) : std::next(j);
      }
    }
    // If the map is still full, the attempt goes on untracked per source; Finish then finds no
    // record and only global_ counts its failure.
    if (sources_.size() < opts_.max_sources) it = sources_.emplace(ip, Source{}).first;
  }
  if (it != sources_.end()) ++it->second.checking;
  // Loopback attempts never occupy global_ checking slots.
  if (!loopback) ++global_.checking;
  return Attempt(this, std::move(ip), loopback, std::nullopt);
}

void LoginThrottle::Finish(const std::string& ip, bool loopback, Outcome outcome) {
  MonoTime now = clock_.Mono();
  std::lock_guard lock(mu_);
  if (!loopback && global_.checking > 0) --global_.checking;
  auto it = sources_.find(ip);
  Source* s = nullptr;
  if (it != sources_.end()) {
    s = &it->second;
    if (s->checking > 0) --s->checking;
  }
  switch (outcome) {
    case Outcome::kFailed:
      Fail(s, ip, now);
      break;
    case Outcome::kSucceeded:
      // The record is removed only when no other attempt from it is in flight. Otherwise it is
      // reset but keeps checking, so those attempts still decrement correctly.
      if (s && s->checking == 0) {
        sources_.erase(it);
      } else if (s) {
        *s = Source{.checking = s->checking};
      }
      break;
    case Outcome::kDropped:
      break;
  }
}

void LoginThrottle::Fail(Source* source, const std::string& ip, MonoTime now) {
  // One record holds the waits of a source and of all sources together.
  auto step = [&](Source& s, int max) {
    Prune(s.failures, now);
    // An empty window resets the wait, so the next pause starts again from first_wait.
    if (s.failures.empty()) s.wait = Duration::zero();
    s.failures.push_back(now);
    if (int(s.failures.size()) < max) return false;
    bool starts = s.until <= now;
    // With the defaults, the fifth failure in the window waits 1 minute, the sixth 2 and the
    // seventh 4, capped at max_wait.
    s.wait = s.wait == Duration::zero() ? opts_.first_wait
                                        : std::min<Duration>(s.wait * 2, opts_.max_wait);
    s.until = now + s.wait;
    // True only when no wait was already running, so each new pause is logged once.
    return starts;
  };
  if (source && step(*source, opts_.max_failures)) {
    logWarn("Web 登录失败过多：来源 {} 暂停 {} 秒", ip,
            std::chrono::duration_cast<std::chrono::seconds>(source->wait).count());
  }
  // Runs for loopback failures too, so they add to the global total even though Begin and Blocked
  // never hold loopback by it.
  if (step(global_, opts_.global_max_failures)) {
    logWarn("Web 登录失败总数过多：本机以外的来源暂停 {} 秒",
            std::chrono::duration_cast<std::chrono::seconds>(global_.wait).count());
  }
}

// The moved-from Attempt keeps a null owner, so Finish runs once per admitted attempt.
LoginThrottle::Attempt::Attempt(Attempt&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      ip_(std::move(o.ip_)),
      loopback_(o.loopback_),
      refused_(o.refused_) {}

LoginThrottle::Attempt::~Attempt() {
  // An admitted attempt destroyed without an outcome only releases its checking slots.
  if (owner_) owner_->Finish(ip_, loopback_, Outcome::kDropped);
}

void LoginThrottle::Attempt::Failed() {
  // The exchange makes a second Failed or Succeeded a no-op.
  if (auto* o = std::exchange(owner_, nullptr)) o->Finish(ip_, loopback_, Outcome::kFailed);
}

void LoginThrottle::Attempt::Succeeded() {
  if (auto* o = std::exchange(owner_, nullptr)) o->Finish(ip_, loopback_, Outcome::kSucceeded);
}

void WriteThrottled(httpd::Response& resp, Duration wait) {
  // Rounds up to whole seconds with a minimum of 1: 1500 ms gives 2 and zero gives 1.
  auto secs = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  httpd::WriteJSONStatus(
      resp, 429, {{"ok", false}, {"error", fmt::format("尝试次数过多，请 {} 秒后再试", secs)}});
  resp.SetHeader("Retry-After", std::to_string(secs));
}

std::optional<httpd::Response> ScreenHostOrigin(const httpd::Request& req,
                                                const std::vector<std::string>& allowed_hosts) {
  auto [host, port] = SplitAuthority(req.Header("Host"));
  while (!host.empty() && host.back() == '.') host.pop_back();
  bool host_ok =
      !host.empty() &&
      (IsIPLiteral(host) || host == "localhost" ||
       std::any_of(allowed_hosts.begin(), allowed_hosts.end(),
                   [&](const std::string& h) { return str::EqualFold(str::TrimSpace(h), host); }));
  if (!host_ok) return JSONStatus(421, "不允许的 Host");
  // Only POST requests have Origin checked, and a POST with no Origin header passes.
  if (req.method != "POST") return std::nullopt;
  std::string origin(str::TrimSpace(req.Header("Origin")));
  if (origin.empty()) return std::nullopt;
  // "scheme://host[:port]"; the port defaults by scheme, and Host's by plain HTTP.
  auto sep = origin.find("://");
  bool same = false;
  if (sep != std::string::npos) {
    std::string scheme = str::ToLower(origin.substr(0, sep));
    auto [ohost, oport] = SplitAuthority(std::string_view(origin).substr(sep + 3));
    if (oport.empty()) oport = scheme == "https" ? "443" : "80";
    std::string hport = port.empty() ? "80" : port;
    same = (scheme == "http" || scheme == "https") && ohost == host && oport == hport;
  }
  if (!same) return JSONStatus(403, "跨站请求已拒绝");
  return std::nullopt;
}

}  // namespace vorna::webadmin
