#include "pkg/icmpping/icmpping.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <iconv.h>
#include <net/if.h>
#include <pcre2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <thread>
#include <vector>

#include "pkg/base/net.h"
#include "pkg/base/strings.h"

namespace vorna::icmpping {

namespace {

// Localised Windows-style outputs put 时间/平均 where Linux writes time; both forms are
// case-insensitive. \d and \s stay ASCII (no UCP), as the outputs only ever use ASCII figures.
constexpr std::string_view kReplyPattern =
    R"((?i)(?:time|时间)\s*([=<])\s*(\d+(?:\.\d+)?)\s*(?:ms|毫秒)?)";
constexpr std::string_view kAveragePattern =
    R"((?i)(?:Average|平均)\s*=\s*(\d+(?:\.\d+)?)\s*(?:ms|毫秒)?)";

class Regex {
 public:
  explicit Regex(std::string_view pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // Output that is not valid UTF-8 (an undecodable code page) must still be searched, not
    // refused: MATCH_INVALID_UTF treats bad sequences as non-matching characters.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The captured groups 1..n of the first match; nullopt when there is none.
  std::optional<std::vector<std::string_view>> Find(std::string_view text) const {
    if (code_ == nullptr) return std::nullopt;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (md == nullptr) return std::nullopt;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                         nullptr);
    std::optional<std::vector<std::string_view>> out;
    if (rc > 0) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      uint32_t groups = pcre2_get_ovector_count(md);
      out.emplace();
      for (uint32_t i = 1; i < groups; ++i) {
        if (static_cast<int>(i) >= rc || ov[2 * i] == PCRE2_UNSET) {
          out->emplace_back();
        } else {
          out->push_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
      }
    }
    pcre2_match_data_free(md);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const Regex& replyRe() {
  static const Regex re(kReplyPattern);
  return re;
}
const Regex& averageRe() {
  static const Regex re(kAveragePattern);
  return re;
}

std::optional<double> parseNumber(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// v rounded half up; a figure too large for an int stays at the largest int.
int roundHalfUp(double v) {
  double r = std::floor(v + 0.5);
  if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(r);
}

std::optional<std::string> decodeGBK(std::string_view raw) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Every GBK character turns into at most 3 UTF-8 bytes (single bytes included).
  std::string out(raw.size() * 3 + 8, '\0');
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  char* op = out.data();
  size_t out_left = out.size();
  bool ok = iconv(cd, &in, &in_left, &op, &out_left) != static_cast<size_t>(-1) && in_left == 0 &&
            iconv(cd, nullptr, nullptr, &op, &out_left) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

bool realInterfaceExists(std::string_view name) {
  return if_nametoindex(std::string(name).c_str()) != 0;
}

}  // namespace

bool hasTimeKeyword(std::string_view t) {
  std::string l = str::ToLower(t);
  return l.contains("time=") || l.contains("time<") || l.contains("average") ||
         t.contains("时间=") || t.contains("时间<") || t.contains("平均");
}

std::string DecodeOutput(std::string_view raw) {
  if (raw.empty()) return "";
  if (hasTimeKeyword(raw)) return std::string(raw);
  // GBK leaves ASCII as it is: plain output (every failed ping on Linux) needs no converter, whose
  // loading would keep glibc's GBK module mapped for the rest of the process.
  if (std::all_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(raw);
  }
  std::optional<std::string> dec = decodeGBK(raw);
  if (!dec) return std::string(raw);
  if (hasTimeKeyword(*dec)) return *dec;
  // iconv writes only valid UTF-8, so the decoded text needs no further check.
  if (str::ToLower(*dec).contains("ttl=") || dec->contains("平均")) return *dec;
  return std::string(raw);
}

std::optional<int> ParseLatencyMs(std::string_view t) {
  if (auto g = replyRe().Find(t)) {
    std::optional<double> v = parseNumber((*g)[1]);
    if (!v) return std::nullopt;
    if ((*g)[0] == "<") {
      if (*v < 1) return 1;
      return std::max(1, roundHalfUp(*v));
    }
    int r = roundHalfUp(*v);
    return (r == 0 && *v > 0) ? 1 : r;
  }
  if (auto g = averageRe().Find(t)) {
    std::optional<double> v = parseNumber((*g)[0]);
    if (!v) return std::nullopt;
    int r = roundHalfUp(*v);
    return (r == 0 && *v > 0) ? 1 : r;
  }
  return std::nullopt;
}

bool HasReply(std::string_view t) {
  return ParseLatencyMs(t).has_value() || str::ToLower(t).contains("ttl=");
}

std::string stripHostIP(std::string_view text) {
  if (text.empty()) return "";
  if (auto c = net::ParseCIDR(text)) return c->first.String();
  if (auto ip = net::ParseIP(text)) return ip->String();
  size_t slash = text.find('/');
  if (slash != std::string_view::npos && slash > 0 && net::ParseIP(text.substr(0, slash))) {
    return std::string(text.substr(0, slash));
  }
  return "";
}

int pingOnceLinux(const std::string& destination, const std::string& source, const PingEnv& env) {
  bool overlay = env.interfaceExists ? env.interfaceExists(kOverlayInterface)
                                     : realInterfaceExists(kOverlayInterface);
  std::vector<std::string> argv = {"ping", "-c", "1", "-W", "3"};
  if (overlay) {
    argv.insert(argv.end(), {"-I", std::string(kOverlayInterface)});
  } else if (net::ParseIP(source)) {
    argv.insert(argv.end(), {"-I", source});
  }
  argv.push_back(destination);

  ExecRunner& exec = env.exec != nullptr ? *env.exec : RealExec();
  // -W 3 bounds the wait for the reply; the time-out only guards against a ping that hangs.
  ExecOptions opts{.timeout = std::chrono::seconds(10)};
  auto started = std::chrono::steady_clock::now();
  ExecResult res = exec.Run(argv, opts);
  auto elapsed = std::chrono::steady_clock::now() - started;

  std::string text = DecodeOutput(res.output);
  if (std::optional<int> ms = ParseLatencyMs(text)) return *ms;
  if (!HasReply(text)) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX));
}

int pingHostViaSDWAN(const std::string& destination, const std::string& source,
                     const PingEnv& env) {
  std::string dst(str::TrimSpace(destination));
  if (!net::ParseIP(dst)) return -1;
  std::string src(str::TrimSpace(source));
  if (size_t slash = src.find('/'); slash != std::string::npos && slash > 0) src.resize(slash);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int ms = pingOnceLinux(dst, src, env);
    if (ms >= 0) return ms;
    bool go_on = true;
    if (env.sleep) {
      go_on = env.sleep(kRetryPause);
    } else {
      std::this_thread::sleep_for(kRetryPause);
    }
    if (!go_on) break;
  }
  return -1;
}

}  // namespace vorna::icmpping
