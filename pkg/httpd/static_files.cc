/*
 * Serves the files of an in-memory FileTree over HTTP. FileServer normalises the request path with
 * CleanPath, then does one of four things: redirects, serves a file with a type from
 * ContentTypeFor, answers a folder listing, or answers 404. Every redirect's Location comes from
 * RelativeTarget, so it is always a "./" or "../" reference. SubTree re-roots a tree under one
 * folder, and FaviconHandler answers only for favicon.ico. Both handlers capture the tree by
 * reference.
 */
#include "pkg/httpd/static_files.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "pkg/base/strings.h"

namespace vorna::httpd {
namespace {

constexpr std::string_view kNotFound = "404 page not found\n";

// "/a/./b/../c//" -> "/a/c/" (keeps one trailing slash, never climbs above the root).
std::string CleanPath(std::string_view p) {
  // Segments are kept in order; ".." drops the last kept one and is ignored on an empty stack, so
  // "/../x" gives "/x".
  std::vector<std::string> parts;
  for (const auto& seg : str::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = "/" + str::Join(parts, "/");
  // The trailing slash is only kept when some segment remains, so "/" and "//" both give "/".
  if (out.size() > 1 && p.ends_with("/")) out += '/';
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string HrefEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Unreserved characters and "/" pass through; any other byte, including each byte of
    // multi-byte UTF-8, becomes %XX, e.g. a space becomes "%20".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The target `to` as seen from the page `from` (both clean absolute paths), as a relative
// reference that can only stay on this host: it starts with "./" or "../", so neither "//host",
// a backslash nor a "scheme:" in the first segment can take the browser elsewhere.
std::string RelativeTarget(std::string_view from, std::string_view to) {
  // Example: from "/a/b/c" to "/a/x". base is "", "a", "b" after the pop, and dest is "", "a",
  // "x". Two segments match, so out is "../" then "x", giving "../x".
  std::vector<std::string> base = str::Split(from.substr(0, from.rfind('/') + 1), "/");
  std::vector<std::string> dest = str::Split(to, "/");
  // Both start with an empty segment (the leading "/"); base ends with one (its trailing "/").
  base.pop_back();
  size_t common = 0;
  // Matching stops before dest's last segment, so the file name (or the empty segment after a
  // trailing slash) is always written out.
  while (common < base.size() && common + 1 < dest.size() && base[common] == dest[common]) {
    ++common;
  }
  std::string out;
  for (size_t i = common; i < base.size(); ++i) out += "../";
  // When nothing needs climbing, the "./" prefix keeps a first segment such as "x:y" from reading
  // as a scheme.
  if (out.empty()) out = "./";
  for (size_t i = common; i < dest.size(); ++i) {
    out += dest[i];
    if (i + 1 < dest.size()) out += "/";
  }
  return out;
}

void Redirect(Response& resp, std::string_view from, const std::string& to) {
  resp.status = 301;
  resp.SetHeader("Location", RelativeTarget(from, to));
  resp.body.clear();
}

void ServeFile(Response& resp, std::string_view name, std::string_view data) {
  resp.status = 200;
  resp.SetHeader("Content-Type", ContentTypeFor(name));
  resp.body = data;
}

// Entries directly under `dir` ("" = root, otherwise "assets/"); folders end in "/".
std::set<std::string> ListDir(const FileTree& tree, const std::string& dir) {
  std::set<std::string> out;
  // Names are sorted, so everything under dir is one run starting at lower_bound. The set merges a
  // folder's files into one entry: "assets/a.js" and "assets/b.js" under "" give a single
  // "assets/".
  for (auto it = tree.lower_bound(dir); it != tree.end() && it->first.starts_with(dir); ++it) {
    std::string_view rest = std::string_view(it->first).substr(dir.size());
    auto slash = rest.find('/');
    out.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
  }
  return out;
}

}  // namespace

FileTree SubTree(const FileTree& tree, std::string_view folder) {
  // "frontend" and "/frontend/" both give the prefix "frontend/"; a name exactly equal to the
  // prefix is skipped below.
  std::string prefix = std::string(str::Trim(folder, "/")) + "/";
  FileTree out;
  for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.starts_with(prefix);
       ++it) {
    if (it->first.size() > prefix.size()) out.emplace(it->first.substr(prefix.size()), it->second);
  }
  return out;
}

std::string_view ContentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".wasm", "application/wasm"},
  };
  // The extension comes only from the last segment, so "a.b/c" has none. It is lowercased before
  // lookup, so ".PNG" matches.
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    if (auto it = kTypes.find(str::ToLower(base.substr(dot))); it != kTypes.end()) {
      return it->second;
    }
  }
  return "application/octet-stream";
}

Handler FileServer(const FileTree& tree) {
  return [&tree](const Request& req, Response& resp) {
    std::string raw = req.path.starts_with("/") ? req.path : "/" + req.path;
    // No file of ours has a backslash in its name, and browsers read one as "/" in a redirect.
    if (raw.find('\\') != std::string::npos) {
      WriteText(resp, 404, kNotFound);
      return;
    }
    std::string clean = CleanPath(raw);
    // This runs before lookup, so index.html is never served under its own name;
    // "/docs/index.html" redirects to "./".
    if (clean.ends_with("/index.html")) {
      Redirect(resp, clean, clean.substr(0, clean.size() - std::string_view("index.html").size()));
      return;
    }
    std::string name = std::string(str::Trim(clean, "/"));
    // The root gives an empty name and goes straight to listing. "/app.js/" redirects to
    // "../app.js", which resolves from "/app.js/" back to "/app.js".
    if (auto it = tree.find(name); !name.empty() && it != tree.end()) {
      if (clean.ends_with("/")) {
        Redirect(resp, clean, "/" + name);
        return;
      }
      ServeFile(resp, name, it->second);
      return;
    }
    std::string dir = name.empty() ? "" : name + "/";
    auto entries = ListDir(tree, dir);
    // A name that is neither a file nor a folder prefix, e.g. "a" when only "ab/x" exists, yields
    // no entries.
    if (entries.empty()) {
      WriteText(resp, 404, kNotFound);
      return;
    }
    if (!clean.ends_with("/")) {
      // "/assets" redirects to "./assets/", so the bare names in the listing resolve inside the
      // folder.
      Redirect(resp, clean, clean + "/");
      return;
    }
    if (auto it = tree.find(dir + "index.html"); it != tree.end()) {
      // The name passed is "index.html" so the type is always HTML.
      ServeFile(resp, "index.html", it->second);
      return;
    }
    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : entries) {
      // Each name is escaped for the attribute and separately for the visible text.
      body += fmt::format("<a href=\"{}\">{}</a>\n", HrefEscape(e), HTMLEscape(e));
    }
    body += "</pre>\n";
    resp.status = 200;
    resp.SetHeader("Content-Type", "text/html; charset=utf-8");
    resp.body = std::move(body);
  };
}

Handler FaviconHandler(const FileTree& tree) {
  // The content type is fixed here rather than taken from ContentTypeFor.
  return [&tree](const Request&, Response& resp) {
    auto it = tree.find("favicon.ico");
    if (it == tree.end()) {
      resp.status = 204;
      resp.body.clear();
      return;
    }
    resp.status = 200;
    resp.SetHeader("Content-Type", "image/x-icon");
    resp.body = it->second;
  };
}

}  // namespace vorna::httpd
