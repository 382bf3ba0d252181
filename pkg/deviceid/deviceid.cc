/*
 * Finds or makes the device serial number and keeps it in a file. GenerateSN tries the SN file,
 * then legacy copies, and builds a new SN only when both give nothing. NewSN joins the upper-case
 * host name, PlatformText and the two fingerprints, hashes them with SNDigest, and prefixes
 * "linux-" and HostPart. StoredSN reads the same files without ever writing. The CPU count is read
 * once at static initialisation, and every later PlatformText call uses that value.
 */
#include "pkg/deviceid/deviceid.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "pkg/appdata/appdata.h"
#include "pkg/base/build_config.h"
#include "pkg/base/fs.h"
#include "pkg/base/strings.h"

namespace vorna::deviceid {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Counts the CPUs this process may run on from its affinity mask. If that fails or reports none,
// it falls back to the online processor count, and it never returns less than 1.
int CountCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

// Taken while the process starts, so that a later change of the CPU affinity does not change a
// freshly made SN within one run.
const int g_cpus_at_start = CountCPUs();

std::string HostNameUpper() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps a final NUL even when the name is truncated. An
  // error or an empty name gives "UNKNOWN".
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "UNKNOWN";
  return str::ToUpper(buf);
}

std::string NewSN() {
  std::string host = HostNameUpper();
  std::string digest =
      SNDigest(host, PlatformText(), collectStorageFingerprint(), collectMACFingerprint());
  return fmt::format("{}-{}{}", "linux", HostPart(host), digest);
}

}  // namespace

std::string HostPart(std::string_view upper_host) {
  std::string out;
  for (char c : upper_host) {
    // Compares single bytes, so every byte of a multi-byte UTF-8 character is dropped: "ÉCOLE-7"
    // gives "COLE7". Lower-case letters are dropped too, which is why callers pass an upper-case
    // name.
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out.empty() ? "PC" : out;
}

std::string SNDigest(std::string_view upper_host, std::string_view platform,
                     std::string_view storage, std::string_view mac) {
  std::string text = fmt::format("{}|{}|{}|{}", upper_host, platform, storage, mac);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1) len = 0;
  std::string hex;
  // MD5 yields 16 bytes, hence 32 upper-case hex digits. For example, SNDigest("A","B","C","D")
  // hashes the text "A|B|C|D".
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02X}", md[i]);
  if (hex.empty()) hex.assign(32, '0');  // MD5 unavailable: keep the SN's shape
  return hex;
}

std::string PlatformText() {
  // Example: "amd64-2-1.1.122" for an x86-64 build with two usable CPUs and build id 1.1.122.
  return fmt::format("{}-{}-{}", kArch, g_cpus_at_start, build::kBuildID);
}

std::string collectStorageFingerprint() {
  if (!fs::ExecutablePath()) return "storage-unknown";
  struct stat st {};
  if (stat("/", &st) != 0) return "storage-/";
  // Keeps the nine permission bits and adds flag bits at fixed high positions. A directory / with
  // mode 0755 gives 493 plus 1<<31, so the result is "storage-/-2147484141".
  uint32_t mode = uint32_t(st.st_mode) & 0777u;
  if (S_ISDIR(st.st_mode)) mode |= 1u << 31;
  if (st.st_mode & S_ISUID) mode |= 1u << 23;
  if (st.st_mode & S_ISGID) mode |= 1u << 22;
  if (st.st_mode & S_ISVTX) mode |= 1u << 20;
  return fmt::format("storage-/-{}", mode);
}

std::string collectMACFingerprint() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::vector<std::string> macs;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Only link-layer (AF_PACKET) entries carry a hardware address. Entries with no address,
    // loopback interfaces and zero-length addresses are skipped.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    if (ifa->ifa_flags & IFF_LOOPBACK) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
    if (ll->sll_halen == 0) continue;
    std::string mac;
    for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
      if (i > 0) mac += ':';
      mac += fmt::format("{:02x}", ll->sll_addr[i]);
    }
    macs.push_back(std::move(mac));
  }
  freeifaddrs(list);
  // Sorting makes the text independent of the order in which interfaces are listed; duplicates are
  // kept.
  std::sort(macs.begin(), macs.end());
  return str::Join(macs, ",");
}

std::string StoredSN() {
  std::vector<std::string> paths;
  if (auto p = appdata::File(kSNFileName)) paths.push_back(*p);
  for (auto& c : appdata::LegacyFileCandidates(kSNFileName)) paths.push_back(std::move(c));
  for (const auto& path : paths) {
    if (auto content = fs::ReadFile(path)) {
      std::string_view sn = str::TrimSpace(*content);
      if (!sn.empty()) return std::string(sn);
    }
  }
  return "";
}

std::string GenerateSN() {
  std::optional<std::string> path;
  if (auto p = appdata::File(kSNFileName)) path = *p;

  if (path) {
    if (auto content = fs::ReadFile(*path)) {
      std::string_view sn = str::TrimSpace(*content);
      if (!sn.empty()) return std::string(sn);
    }
  }

  for (const auto& candidate : appdata::LegacyFileCandidates(kSNFileName)) {
    // The SN file itself may be among the legacy candidates. It is skipped, and the names are
    // compared without regard to case.
    if (path && str::EqualFold(candidate, *path)) continue;
    auto content = fs::ReadFile(candidate);
    if (!content) continue;
    std::string_view sn = str::TrimSpace(*content);
    if (sn.empty()) continue;
    // The legacy content is copied untrimmed, so the SN file matches the old copy byte for byte. A
    // failed write is ignored, and the copy is found again next time.
    if (path) (void)fs::ReplaceFile(*path, *content, 0644);
    return std::string(sn);
  }

  if (!path) {
    if (auto exe = fs::ExecutablePath()) path = fs::Join(fs::Dir(*exe), kSNFileName);
  }

  std::string sn = NewSN();
  if (path) {
    // Two processes starting on a fresh host keep one serial number: the second reads the first's.
    auto created = fs::CreateNew(*path, sn + "\n", 0644);
    // A false value means the file already existed, so another process got there first and its
    // trimmed SN is returned. If that file is unreadable or blank, it is overwritten with this SN.
    // If the call yields no value, nothing is written.
    if (created && !*created) {
      if (auto content = fs::ReadFile(*path)) {
        std::string_view existing = str::TrimSpace(*content);
        if (!existing.empty()) return std::string(existing);
      }
      (void)fs::ReplaceFile(*path, sn + "\n", 0644);
    }
  }
  return sn;
}

}  // namespace vorna::deviceid
