// Serving the embedded page from an in-memory file tree.
//
// The tree maps slash-separated relative names ("index.html", "assets/app.js") to file contents;
// folders exist implicitly as prefixes of names. The contents are views of bytes that live as long
// as the program (the embedded page, string literals): a tree and its sub-trees copy no file.
// Handlers made here keep a copy-free reference to the tree, which must outlive them and stay
// unchanged; they are safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/httpd/http.h"

namespace vorna::httpd {

using FileTree = std::map<std::string, std::string_view, std::less<>>;

// The sub-tree under `folder` ("frontend" -> names without the "frontend/" prefix). Empty when
// nothing lies under it.
FileTree SubTree(const FileTree& tree, std::string_view folder);

// Content-Type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view name);

// The file handler of the page: "/" serves index.html, "/index.html" (in any folder) redirects to
// its folder, a folder without index.html answers a plain listing of its entries, a folder asked
// without its trailing slash redirects to it, and anything unknown answers 404 "404 page not
// found". HEAD is answered like GET (the server drops the body).
Handler FileServer(const FileTree& tree);

// favicon.ico of the tree as "image/x-icon"; 204 without a body when the tree has none.
Handler FaviconHandler(const FileTree& tree);

}  // namespace vorna::httpd
