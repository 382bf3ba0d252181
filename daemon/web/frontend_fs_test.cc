#include "daemon/web/frontend_fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorna::daemon {
namespace {

// The values of every src="..." and href="..." attribute (not the view library's bound ones,
// ":src", whose values are expressions).
std::vector<std::string> References(std::string_view html) {
  std::vector<std::string> refs;
  for (std::string_view attr : {"src=\"", "href=\""}) {
    for (size_t at = html.find(attr); at != std::string_view::npos; at = html.find(attr, at + 1)) {
      if (at == 0) continue;
      char before = html[at - 1];
      if (before != ' ' && before != '\n' && before != '\t') continue;
      size_t begin = at + attr.size();
      size_t end = html.find('"', begin);
      if (end == std::string_view::npos) break;
      refs.emplace_back(html.substr(begin, end - begin));
    }
  }
  return refs;
}

TEST(FrontendFS, HoldsThePagesAndTheirLibraries) {
  const httpd::FileTree& tree = frontendFS();
  struct Case {
    std::string_view name;
    std::string_view starts;    // leading bytes, or empty
    std::string_view contains;  // a text inside, or empty
  };
  const Case cases[] = {
      {"frontend/index.html", "<!DOCTYPE html>", "bridge.js"},
      {"frontend/login.html", "<!DOCTYPE html>", "沃纳联网 - Linux客户端终端管理"},
      {"frontend/bridge.js", "", "EventsOn"},
      {"frontend/logo.svg", "<svg", ""},
      {"frontend/logo.png", "\x89PNG\r\n\x1a\n", ""},
      {"frontend/favicon.ico", std::string_view("\0\0\1\0", 4), ""},
      {"frontend/assets/vue.global.prod.js", "", "createApp"},
      {"frontend/assets/tailwindcss.browser.js", "", "tailwindcss"},
      {"frontend/assets/uuid.min.js", "", "uuid"},
      {"frontend/assets/fontawesome/css/all.min.css", "", "fa-solid"},
      {"frontend/assets/fontawesome/webfonts/fa-solid-900.woff2", "wOF2", ""},
      {"frontend/assets/fontawesome/webfonts/fa-regular-400.woff2", "wOF2", ""},
      {"frontend/assets/fontawesome/webfonts/fa-brands-400.woff2", "wOF2", ""},
  };
  for (const Case& c : cases) {
    auto it = tree.find(c.name);
    ASSERT_NE(it, tree.end()) << c.name;
    EXPECT_TRUE(it->second.starts_with(c.starts)) << c.name;
    EXPECT_NE(it->second.find(c.contains), std::string::npos) << c.name;
  }
  EXPECT_EQ(httpd::SubTree(tree, "frontend").count("index.html"), 1u);
}

// The page's megabyte of files stays in the executable's read-only data: neither the tree nor the
// served sub-tree copies it into the heap of an idle daemon.
TEST(FrontendFS, TreesReferToTheEmbeddedBytes) {
  const httpd::FileTree& tree = frontendFS();
  const httpd::FileTree sub = httpd::SubTree(tree, "frontend");
  for (const auto& [name, data] : tree) {
    ASSERT_TRUE(name.starts_with("frontend/")) << name;
    auto it = sub.find(name.substr(std::string_view("frontend/").size()));
    ASSERT_NE(it, sub.end()) << name;
    EXPECT_EQ(static_cast<const void*>(it->second.data()), static_cast<const void*>(data.data()))
        << name;
  }
}

TEST(FrontendFS, PagesLoadOnlyEmbeddedFiles) {
  const httpd::FileTree& tree = frontendFS();
  for (std::string_view page : {"frontend/index.html", "frontend/login.html"}) {
    auto it = tree.find(page);
    ASSERT_NE(it, tree.end()) << page;
    std::vector<std::string> refs = References(it->second);
    EXPECT_FALSE(refs.empty()) << page;
    for (const std::string& ref : refs) {
      if (ref.starts_with("#") || ref.starts_with("javascript:")) continue;
      // Anything with a scheme or a host would leave the daemon.
      EXPECT_EQ(ref.find(':'), std::string::npos) << page << " loads " << ref;
      EXPECT_FALSE(ref.starts_with("//")) << page << " loads " << ref;
      std::string path = ref.substr(0, ref.find_first_of("?#"));
      if (path.starts_with("/")) path.erase(0, 1);
      if (path.empty()) continue;  // the root page itself
      EXPECT_TRUE(tree.contains("frontend/" + path)) << page << " loads " << ref;
    }
  }
  // The icon style sheet finds its three fonts beside it (woff2 is what browsers take first).
  std::string_view css = tree.at("frontend/assets/fontawesome/css/all.min.css");
  for (std::string_view font :
       {"fa-solid-900.woff2", "fa-regular-400.woff2", "fa-brands-400.woff2"}) {
    EXPECT_NE(css.find("../webfonts/" + std::string(font)), std::string::npos) << font;
  }
}

}  // namespace
}  // namespace vorna::daemon
