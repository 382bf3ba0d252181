// Request and response values, handlers, middleware and an exact-path router for the local web
// server, plus the JSON and text reply helpers every handler uses.
//
// These are plain values: a Request is filled once by the server before the handler runs and is
// read-only afterwards; a Response belongs to the one handler call that fills it. Nothing here
// holds a lock or a thread, so every function may be called from any thread; a Router must not be
// changed once the server serves with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::httpd {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;     // "GET", "POST" ... as sent
  std::string target;     // the raw request target, "/api/x?a=1"
  std::string path;       // percent-decoded path, "/api/x"
  std::string raw_query;  // the text after "?", undecoded
  Fields query;           // decoded query parameters in order of appearance
  Fields headers;         // in order of appearance, names as sent
  std::string body;
  std::string remote_addr;  // "127.0.0.1:43512", "[::1]:43512"

  // First value of a header (names compared case-insensitively), "" when absent.
  std::string Header(std::string_view name) const;
  // First value of a query parameter, "" when absent.
  std::string Query(std::string_view name) const;
  // Value of the first cookie called `name` across all Cookie headers; nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// One Set-Cookie header. Attributes are written in the order browsers and proxies commonly expect:
// Path, Domain, Max-Age, HttpOnly, Secure, SameSite.
struct SetCookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<int64_t> max_age;  // whole seconds; 0 expires the cookie at once
  bool http_only = false;
  bool secure = false;
  std::string same_site;  // "Lax", "Strict", "None" or empty

  std::string Format() const;
};

struct Response {
  int status = 200;
  Fields headers;
  std::string body;

  // Replaces every header of that name (case-insensitive) with one value.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  // First value, "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  void AddCookie(const SetCookie& c) { AddHeader("Set-Cookie", c.Format()); }
};

using Handler = std::function<void(const Request&, Response&)>;

// What the server does with a request whose header has been read and whose body has not.
struct Admission {
  // Set: this reply goes out at once, the body is never read and the connection closes.
  std::optional<Response> reply;
  // The most body bytes this request may carry (never more than the server's own limit).
  size_t max_body_bytes = SIZE_MAX;
};
// Runs on the server's I/O thread with the request's header only (empty body): no waiting here.
using AdmitFn = std::function<Admission(const Request& head)>;
// Wraps a handler; the outermost middleware sees the request first.
using Middleware = std::function<Handler(Handler next)>;

// Applies middlewares so that the first one in the list is the outermost.
Handler Chain(Handler inner, const std::vector<Middleware>& outermost_first);

// Routes by exact path; anything unregistered goes to the fallback (404 when none is set).
class Router {
 public:
  void Handle(std::string path, Handler h);
  void SetFallback(Handler h);
  void Serve(const Request& req, Response& resp) const;
  // A handler that serves through this router; the router must outlive it.
  Handler AsHandler() const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  Handler fallback_;
};

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// The JSON text of a reply: one value and a newline, no padding, UTF-8 kept as is (broken UTF-8
// becomes U+FFFD), and <, > and & inside strings written as \u003c, \u003e, \u0026 so that a reply
// can never be taken for markup. Object keys come out in ascending byte order.
std::string EncodeJSON(const nlohmann::json& v);
// Status 200, Content-Type application/json; charset=utf-8, body EncodeJSON(v).
void WriteJSON(Response& resp, const nlohmann::json& v);
// As WriteJSON with another status (the access gate's 401 replies).
void WriteJSONStatus(Response& resp, int status, const nlohmann::json& v);
// Plain text reply; the text is sent as given.
void WriteText(Response& resp, int status, std::string_view text);
// 405 with the plain text "method not allowed".
void MethodNotAllowed(Response& resp);
// True when the request uses `method`; otherwise answers 405 and returns false.
bool RequireMethod(const Request& req, Response& resp, std::string_view method);

// Percent-decoding of a URL path ("%2F" -> "/", "+" stays "+"); nullopt on a broken escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Query text to parameters: "&"-separated, "+" is a blank, percent escapes decoded; pairs that do
// not decode are skipped, as are ";"-separated pairs.
Fields ParseQuery(std::string_view raw);
// The pairs of one Cookie header value ("a=1; b=2"); surrounding double quotes of a value are
// removed; pairs without "=" or with an empty name are skipped.
Fields ParseCookies(std::string_view header);

}  // namespace vorna::httpd
