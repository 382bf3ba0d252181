// The program version printed by usage, status and the start-up line, and the one the updater
// compares with the catalogue's. Set per build (CMake VORNA_VERSION, the project version unless
// given); defined in a generated source so that a build of another version recompiles one file.
#pragma once

#include <string_view>

namespace vorna::daemon {

extern const std::string_view kVersion;

}  // namespace vorna::daemon
