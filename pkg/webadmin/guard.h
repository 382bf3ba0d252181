// What stands in front of the password: the one-time setup code for a first password set from
// another host, the throttle on wrong passwords and codes, and the Host/Origin screen against DNS
// rebinding and cross-site posts.
//
// The setup code is made by the daemon at start while no password is set, kept in
// "<config dir>/.vorna_setup_code" (0600) so that `status` can print it, and removed once a
// password exists. Setup from a loopback address never needs it: whoever runs code on the host
// is its administrator already.
//
// LoginThrottle is thread-safe. The other functions are pure, except the setup-code file helpers.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/httpd/http.h"

namespace vorna::webadmin {

inline constexpr std::string_view kSetupCodeFile = ".vorna_setup_code";

// A fresh code: 10 characters from an alphabet without look-alikes, written "XXXXX-XXXXX".
Result<std::string> NewSetupCode();
// Whether `given` is `code`, ignoring case, blanks and dashes; compared in constant time. An
// empty code matches nothing.
bool SetupCodeMatches(std::string_view given, std::string_view code);
Status WriteSetupCode(const std::string& config_dir, std::string_view code);
// The stored code, "" when there is none.
std::string ReadSetupCode(const std::string& config_dir);
void RemoveSetupCode(const std::string& config_dir);
// The `status` line "ui_setup_code: <code>\n" while no password is set and a code exists, else "".
std::string SetupCodeStatusLine(const std::string& config_dir, std::string_view sealed_password);

// The address part of "ip:port" / "[v6]:port".
std::string SourceIP(std::string_view remote_addr);
// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopbackSource(std::string_view remote_addr);

// Wrong passwords and setup codes per source address. After `max_failures` within `window` the
// source waits `first_wait`, doubled at every further failure while the window still holds that
// many; a success forgets the source. Past `global_max_failures` within the window (all sources
// together) every source but loopback waits as well.
//
// Deciding and counting are one step: Begin admits an attempt only while the failures already
// counted plus the attempts still being checked stay below the limit (one at a time once past
// it), so a burst sent at once gets no more checks than a patient sender would, and the wait it
// earns is that of the failures actually checked.
class LoginThrottle {
 public:
  struct Options {
    int max_failures = 5;
    Duration window = std::chrono::minutes(15);
    Duration first_wait = std::chrono::minutes(1);
    Duration max_wait = std::chrono::hours(1);
    int global_max_failures = 50;
    size_t max_sources = 4096;
  };
  explicit LoginThrottle(Clock& clock = RealClock());
  LoginThrottle(Clock& clock, Options opts);

  // One admitted (or refused) attempt. Its outcome is told once with Failed or Succeeded; an
  // attempt dropped without either (a malformed body, a save error) counts for nothing.
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // The time to wait before trying again; nullopt when the attempt was admitted.
    const std::optional<Duration>& refused() const { return refused_; }
    void Failed();
    void Succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* owner, std::string ip, bool loopback, std::optional<Duration> refused)
        : owner_(owner), ip_(std::move(ip)), loopback_(loopback), refused_(refused) {}
    LoginThrottle* owner_;  // null once told or refused
    std::string ip_;
    bool loopback_;
    std::optional<Duration> refused_;
  };

  Attempt Begin(std::string_view remote_addr);
  // The time left to wait before `remote_addr` may try again; nullopt when it may try now.
  std::optional<Duration> Blocked(std::string_view remote_addr);

 private:
  struct Source {
    std::deque<MonoTime> failures;
    MonoTime until{};
    Duration wait{};
    int checking = 0;  // admitted attempts not yet told
  };
  enum class Outcome { kFailed, kSucceeded, kDropped };
  void Prune(std::deque<MonoTime>& q, MonoTime now);
  void Finish(const std::string& ip, bool loopback, Outcome outcome);
  void Fail(Source* source, const std::string& ip, MonoTime now);

  Clock& clock_;
  const Options opts_;
  std::mutex mu_;
  std::map<std::string, Source, std::less<>> sources_;  // guarded by mu_
  Source global_;                                       // guarded by mu_
};

// The 429 reply: Retry-After in whole seconds (at least 1) and {"ok": false, "error"}.
void WriteThrottled(httpd::Response& resp, Duration wait);

// Host and Origin. A Host that is not an IP literal, "localhost" or one of `allowed_hosts`
// (ignoring case and the port) gets 421; a POST whose Origin is present and names another host
// and port than its Host gets 403. nullopt: the request may go on.
std::optional<httpd::Response> ScreenHostOrigin(const httpd::Request& req,
                                                const std::vector<std::string>& allowed_hosts);

}  // namespace vorna::webadmin
