// Version texts of published builds and how they order. "v1.2", "V1.2.0" and "1.2" are the same
// version; missing or non-numeric segments count 0; a pre-release or build suffix ("-beta",
// "+7") makes a version older than the bare one. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorna::version {

// Trims white space and removes every leading "v" or "V".
std::string Normalize(std::string_view v);
// -1 when a is older than b, 0 when they are the same version, 1 when a is newer.
int Compare(std::string_view a, std::string_view b);
// Compare(a, b) < 0.
bool LessThan(std::string_view a, std::string_view b);

}  // namespace vorna::version
