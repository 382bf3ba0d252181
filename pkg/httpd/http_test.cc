/*
 * Table-driven tests that run the real httpd helpers and check their exact output. They cover JSON
 * encoding, query, cookie and path parsing, Set-Cookie formatting, and router dispatch with
 * middleware order. They also cover the static file server's rules over an in-memory FileTree.
 * That includes redirects, traversal attempts, directory listings and the favicon handler. Each
 * case streams its input or expectation on failure so a mismatch names the case.
 */
#include "pkg/httpd/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/httpd/static_files.h"

namespace vorna::httpd {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(EncodeJSON, EscapesMarkupSortsKeysEndsWithNewline) {
  struct Case {
    nlohmann::json value;
    std::string want;
  };
  const Case cases[] = {
      {{{"ok", true}, {"error", "a<b>&c"}},
       "{\"error\":\"a\\u003cb\\u003e\\u0026c\",\"ok\":true}\n"},
      // Byte order: "B" < "a" < "é" (0xC3 ...), whatever order the map was filled in.
      {{{"\xc3\xa9", 1}, {"a", 2}, {"B", 3}}, "{\"B\":3,\"a\":2,\"\xc3\xa9\":1}\n"},
      {nlohmann::json::array(), "[]\n"},
      {"中文 kept", "\"中文 kept\"\n"},
      // Broken UTF-8 from outside must not stop the reply.
      {std::string("x\xff"), "\"x\xef\xbf\xbd\"\n"},
  };
  // Printing the expected text identifies which case failed.
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(c.value), c.want) << c.want;

  Response r;
  r.status = 401;
  // WriteJSON overrides the preset 401 with 200; the lowercase lookup below shows header names
  // match case-insensitively.
  WriteJSON(r, {{"ok", true}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
}

TEST(Parsing, QueryCookiesAndPaths) {
  // "bad=%zz" fails to decode and "a;b=1" holds ';', so both vanish; "=e" keeps an empty key and
  // "flag" an empty value.
  EXPECT_THAT(
      ParseQuery("ip=10.9.0.2&x=a+b%21&bad=%zz&=e&flag&a;b=1"),
      ElementsAre(Pair("ip", "10.9.0.2"), Pair("x", "a b!"), Pair("", "e"), Pair("flag", "")));
  // The leading blank is trimmed and the quotes are removed; "noeq" lacks '=' and "=x" has an
  // empty name, so both are skipped.
  EXPECT_THAT(ParseCookies(" a=1; vorna_web_session=\"abc\" ;noeq; =x; b=2=3"),
              ElementsAre(Pair("a", "1"), Pair("vorna_web_session", "abc"), Pair("b", "2=3")));
  // '+' stays in a path while "%20" and "%2F" decode.
  EXPECT_EQ(PathUnescape("/a%20b+c%2F"), "/a b+c/");
  // Too short for an escape, then a non-hex digit: both give nullopt.
  EXPECT_EQ(PathUnescape("/bad%2"), std::nullopt);
  EXPECT_EQ(PathUnescape("/bad%g0"), std::nullopt);

  Request req;
  // Two Cookie headers with differently cased names; both are searched, and the first value of the
  // repeated name wins.
  req.headers = {{"cookie", "x=1"}, {"Cookie", "vorna_web_session=first; vorna_web_session=2"}};
  EXPECT_EQ(req.Cookie("vorna_web_session"), "first");
  EXPECT_EQ(req.Cookie("none"), std::nullopt);
  EXPECT_EQ(req.Header("COOKIE"), "x=1");
}

TEST(SetCookie, AttributesAndNoHeaderInjection) {
  // Domain is empty and secure is false, so neither appears in the formatted line.
  SetCookie c{.name = "s",
              .value = "v",
              .path = "/",
              .max_age = 86400,
              .http_only = true,
              .same_site = "Lax"};
  EXPECT_EQ(c.Format(), "s=v; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
  c.max_age = 0;
  c.value = "a\r\nSet-Cookie: evil=1";
  // Max-Age=0 is still written because the optional is set; CR and LF are removed, so the injected
  // text stays part of the value.
  EXPECT_EQ(c.Format(), "s=aSet-Cookie: evil=1; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(Router, ExactPathsFallbackAndMiddlewareOrder) {
  Router router;
  std::string trace;
  router.Handle("/api/x", [&](const Request&, Response& r) {
    trace += "x";
    WriteText(r, 200, "x");
  });
  // The first middleware in the list is outermost, so the trace reads "12x".
  Handler h = Chain(router.AsHandler(), {[&](Handler next) {
                                           return [&trace, next](const Request& q, Response& r) {
                                             trace += "1";
                                             next(q, r);
                                           };
                                         },
                                         [&](Handler next) {
                                           return [&trace, next](const Request& q, Response& r) {
                                             trace += "2";
                                             next(q, r);
                                           };
                                         }});
  Request q;
  q.path = "/api/x";
  Response r;
  h(q, r);
  EXPECT_EQ(trace, "12x");

  // The trailing slash misses the exact route and, with no fallback yet, yields the default 404
  // text.
  q.path = "/api/x/";  // exact match only
  Response r2;
  h(q, r2);
  EXPECT_EQ(r2.status, 404);
  EXPECT_EQ(r2.body, "404 page not found\n");

  // A fallback set after chaining still takes effect because the chained handler calls back into
  // this router.
  router.SetFallback([](const Request&, Response& r) { WriteText(r, 200, "files"); });
  Response r3;
  h(q, r3);
  EXPECT_EQ(r3.body, "files");

  Response r4;
  q.method = "GET";
  // A GET against a POST-only check answers 405 with plain text.
  EXPECT_FALSE(RequireMethod(q, r4, "POST"));
  EXPECT_EQ(r4.status, 405);
  EXPECT_EQ(r4.body, "method not allowed");
  EXPECT_EQ(r4.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(FileServer, PageRules) {
  const FileTree all = {
      {"frontend/index.html", "<html>index</html>"},
      {"frontend/login.html", "<html>login</html>"},
      {"frontend/favicon.ico", "ICO"},
      {"frontend/assets/app.js", "js"},
      {"frontend/assets/fa.woff2", "font"},
      {"frontend/assets/a&b.css", "css"},
      {"frontend/docs/index.html", "docs"},
      {"other/secret.txt", "no"},
  };
  const FileTree tree = SubTree(all, "frontend");
  // SubTree keeps the seven entries under "frontend", dropping "other/secret.txt".
  ASSERT_EQ(tree.size(), 7u);
  Handler files = FileServer(tree);
  struct Case {
    std::string path;
    int status;
    std::string type_or_location;
    std::string body;
  };
  // Each case gives a path, the status, then Location for 301 or Content-Type otherwise, and the
  // body.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<html>index</html>"},
      // Redirects are relative and start with "./" or "../": they cannot leave the host.
      {"/index.html", 301, "./", ""},
      {"/docs/index.html", 301, "./", ""},
      {"/login.html", 200, "text/html; charset=utf-8", "<html>login</html>"},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "js"},
      {"/assets/fa.woff2", 200, "font/woff2", "font"},
      {"/assets/../login.html", 200, "text/html; charset=utf-8", "<html>login</html>"},
      {"/../../other/secret.txt", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/assets", 301, "./assets/", ""},
      {"/docs/", 200, "text/html; charset=utf-8", "docs"},
      {"/login.html/", 301, "../login.html", ""},
      {"/docs/deeper/../", 200, "text/html; charset=utf-8", "docs"},
      // "/\evil.example/" is read by browsers as "//evil.example/".
      {"/\\evil.example/index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"//evil.example/index.html", 301, "./", ""},
      {"//docs", 301, "./docs/", ""},
  };
  for (const auto& c : cases) {
    Request q;
    q.path = c.path;
    Response r;
    files(q, r);
    EXPECT_EQ(r.status, c.status) << c.path;
    // Redirects are checked only for their Location; other replies are checked for type and body.
    if (c.status == 301) {
      EXPECT_EQ(r.Header("Location"), c.type_or_location) << c.path;
    } else {
      EXPECT_EQ(r.Header("Content-Type"), c.type_or_location) << c.path;
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }

  Request q;
  // "/assets/" has no index.html, so a listing is served; "a&b.css" must appear escaped as %26 in
  // the href and &amp; in the text.
  q.path = "/assets/";
  Response listing;
  files(q, listing);
  EXPECT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, ::testing::HasSubstr("<a href=\"app.js\">app.js</a>"));
  EXPECT_THAT(listing.body, ::testing::HasSubstr("<a href=\"a%26b.css\">a&amp;b.css</a>"));

  Response icon;
  // The favicon comes from the tree whatever the request path, here "/assets/".
  FaviconHandler(tree)(q, icon);
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Header("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon.body, "ICO");
  const FileTree empty;
  Response none;
  // With no favicon in the tree the handler answers 204 with an empty body.
  FaviconHandler(empty)(q, none);
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
}

}  // namespace
}  // namespace vorna::httpd
