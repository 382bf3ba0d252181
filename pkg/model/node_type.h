// Node types: the kind of device a member is, as the web page shows it. The control server sends a
// type text for each member; older servers and devices send none or use old names, so the type is
// also guessed from the serial number's prefix. Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorna::model {

// Maps the server's raw type text (any letter case) to one of the page's type names; when the raw
// text is empty or unknown, decides by the serial number's prefix, "linux_host" when nothing fits.
std::string ParseNodeType(std::string_view raw, std::string_view sn);

}  // namespace vorna::model
