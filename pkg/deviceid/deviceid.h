// The device serial number (SN): how the control server knows this device across restarts and
// reinstalls. It is kept in the file ".vorna_sn" in the program data directory; when that file is
// missing it is taken from an older installation's copy, and only when none exists a new SN is
// made from a digest of stable facts of the host, so that reinstalling on the same machine tends
// to give the same SN.
//
// Callable from any thread; GenerateSN reads and writes files and is meant for start-up.
#pragma once

#include <string>
#include <string_view>

namespace vorna::deviceid {

// The name of the SN file in the program data directory.
inline constexpr std::string_view kSNFileName = ".vorna_sn";

// The SN of this device: the SN file's trimmed content, else a legacy copy (copied to the SN file),
// else a new SN "linux-<HOSTPART><32 upper-case hex digits>" written to the SN file. Never fails;
// a failed write only means the SN is made again next time.
std::string GenerateSN();

// The SN already kept on this host (the SN file, else a legacy copy), or "" when there is none.
// Reads only: a command that only looks must not leave a file behind on a fresh host.
std::string StoredSN();

// The host part of a new SN: the ASCII letters A-Z and digits of `upper_host`, or "PC" if none.
std::string HostPart(std::string_view upper_host);

// Upper-case hexadecimal MD5 of "<upper_host>|<platform>|<storage>|<mac>".
std::string SNDigest(std::string_view upper_host, std::string_view platform,
                     std::string_view storage, std::string_view mac);

// "<arch>-<logical CPUs at process start>-<build id>".
std::string PlatformText();

// "storage-/-<mode word of />" (directory bit 31 plus permission bits); "storage-/" when / cannot
// be examined; "storage-unknown" when the executable's path is unknown.
std::string collectStorageFingerprint();

// Hardware addresses of the non-loopback interfaces that have one, "aa:bb:..." each, sorted and
// joined with ","; empty when the interfaces cannot be listed.
std::string collectMACFingerprint();

}  // namespace vorna::deviceid
