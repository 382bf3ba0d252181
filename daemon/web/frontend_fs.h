// The administration page embedded into the executable.
//
// The tree holds the folder "frontend": the page's own files (index.html, login.html, bridge.js,
// logo.png, logo.svg, favicon.ico) and, under assets/, the open web libraries it loads (view
// library, style framework, icon font with its style sheet and web fonts, UUID script). The web
// server serves SubTree(frontendFS(), "frontend") as its root. The tree is built from the files at
// build time, is created on first use and never changes; it is safe to read from any thread.
#pragma once

#include "pkg/httpd/static_files.h"

namespace vorna::daemon {

const httpd::FileTree& frontendFS();

}  // namespace vorna::daemon
