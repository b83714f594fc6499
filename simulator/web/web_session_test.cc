/*
 * Drives WebSession with raw request text through feed() and reads the reply back with
 * parseResponses(), which turns each response into a status, lower-cased headers and a body. A
 * FakeHost counts state reads and records command lines, so a test can check what reached the host
 * as well as what was sent back. Most cases build their own FakeHost and WebSession, so one case's
 * closing or streaming state cannot carry into the next. The fixture's session is kept for tests
 * where state across calls matters: deadlines, byte-by-byte input, pipelining and the event
 * stream. Time is always passed in as offsets from `start`, so deadlines are checked exactly.
 */
#include "simulator/web/web_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "simulator/web/web_assets.h"

namespace sim::web {
namespace {

using std::chrono::seconds;

// Thirty-two characters. kWrongToken has the same length and differs only in its last character,
// so a refusal shows that sameToken compares every byte.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kWrongToken = "0123456789abcdef0123456789abcdee";
// Matches the policy's cookieName; the "cookie of another port" case uses a name with a different
// port and must be refused.
constexpr std::string_view kCookie = "talvo_token_8080";

// Stands in for the server: it counts state reads and records every command line, so refused
// requests can be shown to reach neither.
class FakeHost : public WebHost {
 public:
  // Every 200 case in the access table is a GET of /api/state, so each must raise this count to
  // exactly one.
  std::string stateJson(SteadyTime) override {
    ++stateCalls;
    return "{\"device\":null}";
  }
  // Records the line as the session passes it, after runCommandBody has stripped its line end, and
  // returns `result`, which a test may replace.
  CommandResult runCommand(std::string_view line, SteadyTime) override {
    lines.emplace_back(line);
    return result;
  }

  int stateCalls = 0;
  std::vector<std::string> lines;
  CommandResult result{true, "ok 1\n"};
};

// One response as parseResponses cut it from the session's output.
struct Response {
  int status = 0;
  // Names are lower-cased when parsed, so lookups through header() must use lower case too.
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Returns the first header of that name; any later duplicate is not seen.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// The responses in `text`, cut by their Content-Length (the event stream,
// which has none, takes the rest).
std::vector<Response> parseResponses(std::string_view text) {
  std::vector<Response> responses;
  while (!text.empty()) {
    Response response;
    // The head ends at the first empty line; without one the text is not a response, the failure
    // is reported and parsing stops.
    const auto headEnd = text.find("\r\n\r\n");
    EXPECT_NE(headEnd, std::string_view::npos) << text;
    if (headEnd == std::string_view::npos) {
      break;
    }
    // Keeps the last header's "\r\n", so the header loop below finds a line end on every line.
    std::string_view head = text.substr(0, headEnd + 2);
    text.remove_prefix(headEnd + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 ")) << head;
    // "HTTP/1.1 " is nine characters, so the three-digit status starts at offset 9.
    response.status = std::stoi(std::string(head.substr(9, 3)));
    // Drops the status line; only header lines remain in `head`.
    head.remove_prefix(head.find("\r\n") + 2);
    while (!head.empty()) {
      const auto end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      head.remove_prefix(end + 2);
      const auto colon = line.find(": ");
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      response.headers.emplace_back(name, line.substr(colon + 2));
    }
    const auto length = response.header("content-length");
    // With no Content-Length the rest of the text is the body; only the event stream's head is
    // sent without one.
    const std::size_t size = length ? std::stoul(*length) : text.size();
    // Flags a body shorter than its Content-Length; the min below keeps remove_prefix within the
    // text in that case.
    EXPECT_LE(size, text.size());
    response.body = text.substr(0, size);
    text.remove_prefix(std::min(size, text.size()));
    responses.push_back(std::move(response));
  }
  return responses;
}

// Builds one HTTP/1.1 request. A POST always gets a Content-Length, even for an empty body
// (Content-Length: 0); a GET gets one only if a body is given.
std::string request(std::string_view method, std::string_view target, std::string_view headers,
                    std::string_view body = {}) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  text += headers;
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

// Hands the text to received() as bytes, with no copy.
std::string feed(WebSession& session, std::string_view bytes, SteadyTime at) {
  return session.received({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, at);
}

// Matches the first of the fixture's policy hosts exactly.
const std::string kHost = "Host: 127.0.0.1:8080\r\n";
const std::string kBearer = "Authorization: Bearer " + std::string(kToken) + "\r\n";

class WebSessionTest : public ::testing::Test {
 protected:
  std::string send(std::string_view bytes, SteadyTime at) { return feed(session, bytes, at); }
  std::string send(std::string_view bytes) { return send(bytes, start); }
  Response sendOne(std::string_view bytes) {
    const auto responses = parseResponses(send(bytes));
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? Response{} : responses.front();
  }

  AccessPolicy policy{
      std::string(kToken), {"127.0.0.1:8080", "localhost:8080"}, std::string(kCookie)};
  FakeHost host;
  // A fixed time point; every deadline below is `start` plus a whole number of seconds.
  SteadyTime start{std::chrono::hours(1)};
  // Declared after policy and host, and members are built in declaration order, so the references
  // it keeps point at objects already built.
  WebSession session{policy, host, start};
};

// The checks run in order: Host, Origin, Sec-Fetch-Site, token, then path and method. "foreign
// origin on POST" carries a valid bearer token and is still refused, and "no token, unknown path"
// gets 403 and not 404.
TEST_F(WebSessionTest, ChecksHostOriginFetchSiteTokenAndMethodInOrder) {
  const std::string query = "/api/state?token=" + std::string(kToken);
  const std::string cookie =
      "Cookie: a=b; " + std::string(kCookie) + "=" + std::string(kToken) + "; c=d\r\n";
  const struct {
    std::string_view name;
    std::string request;
    int status;
  } cases[] = {
      {"query token", request("GET", query, kHost), 200},
      {"bearer token", request("GET", "/api/state", kHost + kBearer), 200},
      {"cookie token", request("GET", "/api/state", kHost + cookie), 200},
      // A page of another port of this host can set a cookie of the name.
      {"cookie token after a tossed one",
       request("GET", "/api/state", kHost + "Cookie: " + std::string(kCookie) + "=x\r\n" + cookie),
       200},
      {"token among other parameters",
       request("GET", "/api/state?a=1&token=" + std::string(kToken) + "&b", kHost), 200},
      {"localhost, any case", request("GET", query, "Host: LocalHost:8080\r\n"), 200},
      {"own origin", request("GET", query, kHost + "Origin: http://127.0.0.1:8080\r\n"), 200},
      {"same-origin fetch", request("GET", query, kHost + "Sec-Fetch-Site: same-origin\r\n"), 200},
      {"typed address", request("GET", query, kHost + "Sec-Fetch-Site: none\r\n"), 200},
      {"another address", request("GET", query, "Host: 127.0.0.2:8080\r\n"), 421},
      {"another port", request("GET", query, "Host: 127.0.0.1:8081\r\n"), 421},
      {"no port", request("GET", query, "Host: localhost\r\n"), 421},
      {"rebound name", request("GET", query, "Host: attacker.example:8080\r\n"), 421},
      {"no Host", request("GET", query, ""), 421},
      {"two Hosts", request("GET", query, kHost + kHost), 421},
      {"foreign origin on GET",
       request("GET", query, kHost + "Origin: http://attacker.example:8080\r\n"), 403},
      {"foreign origin on POST",
       request("POST", "/api/command", kHost + kBearer + "Origin: http://attacker.example\r\n",
               "a1"),
       403},
      {"https origin", request("GET", query, kHost + "Origin: https://127.0.0.1:8080\r\n"), 403},
      {"null origin", request("GET", query, kHost + "Origin: null\r\n"), 403},
      {"cross-site fetch", request("GET", query, kHost + "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"same-site fetch", request("GET", query, kHost + "Sec-Fetch-Site: same-site\r\n"), 403},
      {"no token", request("GET", "/api/state", kHost), 403},
      {"no token, unknown path", request("GET", "/nothing", kHost), 403},
      {"wrong query token", request("GET", "/api/state?token=" + std::string(kWrongToken), kHost),
       403},
      {"token's prefix",
       request("GET", "/api/state?token=" + std::string(kToken.substr(0, 31)), kHost), 403},
      {"empty token", request("GET", "/api/state?token=", kHost), 403},
      {"wrong bearer",
       request("GET", "/api/state",
               kHost + "Authorization: Bearer " + std::string(kWrongToken) + "\r\n"),
       403},
      {"token as basic",
       request("GET", "/api/state", kHost + "Authorization: Basic " + std::string(kToken) + "\r\n"),
       403},
      {"cookie of another port",
       request("GET", "/api/state",
               kHost + "Cookie: talvo_token_8081=" + std::string(kToken) + "\r\n"),
       403},
      {"GET on the command", request("GET", "/api/command", kHost + kBearer), 405},
      {"POST on the state", request("POST", "/api/state", kHost + kBearer, "x"), 405},
      {"POST on the page", request("POST", "/", kHost + kBearer, "x"), 405},
      {"unknown path", request("GET", "/etc/passwd", kHost + kBearer), 404},
      {"odd target", request("GET", "*", kHost + kBearer), 404},
  };
  // A fresh host and session for each case, as a refusal leaves the session closing.
  for (const auto& c : cases) {
    FakeHost fresh;
    WebSession one(policy, fresh, start);
    const std::string out = feed(one, c.request, start);
    const auto responses = parseResponses(out);
    ASSERT_EQ(responses.size(), 1u) << c.name;
    const Response& r = responses.front();
    EXPECT_EQ(r.status, c.status) << c.name;
    // A refusal reaches nothing and ends the connection; the others keep it.
    const bool refused = c.status == 421 || c.status == 403;
    EXPECT_EQ(one.closing(), refused) << c.name;
    // Only answered state requests reach the host; 404 and 405 are decided before it is called.
    EXPECT_EQ(fresh.stateCalls, c.status == 200 ? 1 : 0) << c.name;
    EXPECT_TRUE(fresh.lines.empty()) << c.name;
    // Every 403 whose case name mentions the token gets the HTML page that points to the printed
    // address; the Origin and fetch-site refusals get plain text.
    if (c.status == 403 && c.name.find("token") != std::string_view::npos) {
      EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << c.name;
      EXPECT_NE(r.body.find("talvoW6Sim web console on http://"), std::string::npos) << c.name;
    }
    // The Allow header names the one method the path takes: POST for the command route, GET for
    // every other path.
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), c.name == "GET on the command" ? "POST" : "GET") << c.name;
    }
  }
}

// A query token on "/" is answered with a 303 that moves it into an HttpOnly cookie; the next
// request shows the cookie alone and gets the page.
TEST_F(WebSessionTest, TokenInTheAddressMovesToACookie) {
  const Response redirect = sendOne(request("GET", "/?token=" + std::string(kToken), kHost));
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.header("location"), "/");
  EXPECT_EQ(redirect.header("set-cookie"), std::string(kCookie) + "=" + std::string(kToken) +
                                               "; Path=/; HttpOnly; SameSite=Strict");
  // The redirect keeps the connection open, so the browser can follow it on the same connection.
  EXPECT_FALSE(session.closing());

  const Response page = sendOne(request(
      "GET", "/", kHost + "Cookie: " + std::string(kCookie) + "=" + std::string(kToken) + "\r\n"));
  EXPECT_EQ(page.status, 200);
  // A request that shows only the cookie gets the page itself and no second Set-Cookie, since the
  // redirect needs a query token.
  EXPECT_EQ(page.header("set-cookie"), std::nullopt);
  EXPECT_EQ(page.body, findAsset("/")->bytes);
}

// Each embedded file is served with its own content type and its bytes exactly as embedded.
TEST_F(WebSessionTest, ServesTheEmbeddedPage) {
  const struct {
    std::string_view path;
    std::string_view type;
  } files[] = {
      {"/", "text/html; charset=utf-8"},
      {"/console.js", "text/javascript; charset=utf-8"},
      {"/console.css", "text/css; charset=utf-8"},
      {"/chart.min.js", "text/javascript; charset=utf-8"},
      {"/favicon.svg", "image/svg+xml; charset=utf-8"},
  };
  for (const auto& file : files) {
    const WebAsset* asset = findAsset(file.path);
    ASSERT_NE(asset, nullptr) << file.path;
    EXPECT_FALSE(asset->bytes.empty()) << file.path;
    const Response r = sendOne(request("GET", file.path, kHost + kBearer));
    EXPECT_EQ(r.status, 200) << file.path;
    EXPECT_EQ(r.header("content-type"), file.type) << file.path;
    EXPECT_EQ(r.body, asset->bytes) << file.path;
  }
  EXPECT_NE(findAsset("/chart.min.js")->bytes.find("Chart"), std::string_view::npos);
  // Only the listed paths are assets; "/index.html" is not another name for "/".
  EXPECT_EQ(findAsset("/index.html"), nullptr);
}

// Every kind of response carries the common security headers: success, command, refusal, 404, 303,
// malformed, oversized and the event stream.
TEST_F(WebSessionTest, SecurityHeadersOnEveryResponseAndNoCors) {
  const std::string query = "?token=" + std::string(kToken);
  const std::string requests[] = {
      request("GET", "/", kHost + kBearer),
      request("GET", "/api/state", kHost + kBearer + "Origin: http://127.0.0.1:8080\r\n"),
      request("POST", "/api/command", kHost + kBearer, "fc"),
      request("GET", "/", kHost),
      request("GET", "/", "Host: attacker.example\r\n"),
      request("GET", "/missing" + query, kHost),
      request("GET", "/?token=" + std::string(kToken), kHost),
      "BROKEN\r\n\r\n",
      request("GET", "/", kHost + "X-Big: " + std::string(9000, 'a') + "\r\n"),
      request("GET", "/api/events", kHost + kBearer),
  };
  for (const std::string& text : requests) {
    FakeHost fresh;
    WebSession one(policy, fresh, start);
    const auto responses = parseResponses(feed(one, text, start));
    ASSERT_EQ(responses.size(), 1u) << text.substr(0, 40);
    const Response& r = responses.front();
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
              "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
        << r.status;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << r.status;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << r.status;
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << r.status;
    EXPECT_EQ(r.header("cache-control"), "no-store") << r.status;
    // Content-Length is present exactly when the response is not the event stream.
    EXPECT_EQ(r.header("content-length").has_value(), !one.streaming()) << r.status;
    // The 303 is built with an empty content type, so it has no Content-Type header; every other
    // response has one.
    if (r.status != 303) {
      ASSERT_TRUE(r.header("content-type").has_value()) << r.status;
      // An event stream is UTF-8 by definition; other text says so.
      if (r.header("content-type")->starts_with("text/") && !one.streaming()) {
        EXPECT_NE(r.header("content-type")->find("; charset=utf-8"), std::string::npos);
      }
    }
    // No CORS header is ever sent, so browsers keep other sites from reading responses.
    for (const auto& [name, value] : r.headers) {
      EXPECT_FALSE(name.starts_with("access-control-")) << name;
    }
  }
}

// One line end, "\n" or "\r\n", is stripped before the line reaches the host. Any other line break
// is refused without calling the host, and a blank body is answered ok with empty text, also
// without calling it.
TEST_F(WebSessionTest, CommandRoute) {
  const struct {
    std::string_view body;
    std::optional<std::string_view> line;  // what reaches the interpreter
    std::string_view json;
  } cases[] = {
      {"fc", "fc", "{\"ok\":true,\"text\":\"ok 1\\u000a\"}"},
      {"fc\n", "fc", "{\"ok\":true,\"text\":\"ok 1\\u000a\"}"},
      {"fault add garbage\r\n", "fault add garbage", "{\"ok\":true,\"text\":\"ok 1\\u000a\"}"},
      {"a1\nfc\n", std::nullopt,
       "{\"ok\":false,\"text\":\"error: one command per request\\u000a\"}"},
      {"a1\rfc", std::nullopt, "{\"ok\":false,\"text\":\"error: one command per request\\u000a\"}"},
      {" \t\n", std::nullopt, "{\"ok\":true,\"text\":\"\"}"},
      {"\n", std::nullopt, "{\"ok\":true,\"text\":\"\"}"},
  };
  for (const auto& c : cases) {
    FakeHost fresh;
    WebSession one(policy, fresh, start);
    const std::string text = request("POST", "/api/command", kHost + kBearer, c.body);
    const auto responses = parseResponses(feed(one, text, start));
    ASSERT_EQ(responses.size(), 1u) << c.body;
    EXPECT_EQ(responses[0].status, 200) << c.body;
    EXPECT_EQ(responses[0].header("content-type"), "application/json") << c.body;
    EXPECT_EQ(responses[0].body, c.json) << c.body;
    EXPECT_EQ(fresh.lines,
              c.line ? std::vector<std::string>{std::string(*c.line)} : std::vector<std::string>{})
        << c.body;
    // A refused command line is still a 200 on an open connection; only the JSON's "ok" tells of
    // the failure.
    EXPECT_FALSE(one.closing()) << c.body;
  }

  // The reply holds a quote and a backslash, which must be escaped in the JSON text.
  host.result = {false, "error: unknown command \"x\\y\"\n"};
  const Response failed = sendOne(request("POST", "/api/command", kHost + kBearer, "x\\y"));
  EXPECT_EQ(failed.body,
            "{\"ok\":false,\"text\":\"error: unknown command \\\"x\\\\y\\\"\\u000a\"}");
}

TEST_F(WebSessionTest, LimitsAndMalformedRequestsClose) {
  // The header value alone is kMaxHeaderBytes long, so the head is over the limit whatever else it
  // holds.
  const std::string bigHeader = "X-Big: " + std::string(WebSession::kMaxHeaderBytes, 'a') + "\r\n";
  // One chunk of 0x4000 = 16384 bytes, exactly the body limit, then one more byte: 16385 in total,
  // which is refused with 413.
  const std::string chunkedBody = "Transfer-Encoding: chunked\r\n\r\n4000\r\n" +
                                  std::string(0x4000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n";
  const struct {
    std::string_view name;
    std::string request;
    int status;
  } cases[] = {
      {"headers over 8 KiB", request("GET", "/", kHost + kBearer + bigHeader), 431},
      {"headers over 8 KiB, unfinished", "GET / HTTP/1.1\r\n" + bigHeader, 431},
      {"body over 16 KiB, announced",
       "POST /api/command HTTP/1.1\r\n" + kHost + kBearer + "Content-Length: 16385\r\n\r\n", 413},
      {"body over 16 KiB, chunked",
       "POST /api/command HTTP/1.1\r\n" + kHost + kBearer + chunkedBody, 413},
      {"not HTTP", "BROKEN\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n" + kHost + kBearer + "\r\n", 400},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"bad length", "POST /api/command HTTP/1.1\r\n" + kHost + "Content-Length: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    FakeHost fresh;
    WebSession one(policy, fresh, start);
    // The request, then a valid one that must not be answered.
    const std::string text = c.request + request("GET", "/api/state", kHost + kBearer);
    const auto responses = parseResponses(feed(one, text, start));
    ASSERT_EQ(responses.size(), 1u) << c.name;
    EXPECT_EQ(responses[0].status, c.status) << c.name;
    EXPECT_EQ(responses[0].header("connection"), "close") << c.name;
    EXPECT_TRUE(one.closing()) << c.name;
    // Closed in time even if its peer never reads the response.
    EXPECT_EQ(one.headerDeadline(), start + WebSession::kHeaderTimeout) << c.name;
    EXPECT_TRUE(fresh.lines.empty() && fresh.stateCalls == 0) << c.name;
    const std::string more = request("GET", "/api/state", kHost + kBearer);
    // Once closing, received() ignores all input and returns nothing.
    EXPECT_EQ(feed(one, more, start), "") << c.name;
  }

  // A body of exactly 16 KiB is let through.
  const std::string line(WebSession::kMaxBodyBytes, 'x');
  // A body of exactly kMaxBodyBytes is accepted and reaches the host whole, as it holds no line
  // break.
  EXPECT_EQ(sendOne(request("POST", "/api/command", kHost + kBearer, line)).status, 200);
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(host.lines[0], line);
}

// Lines of a chunked body that the parser needs whole, which the header
// limit does not cover, and which come before the token is checked: what
// waits for the parser stays bounded.
TEST_F(WebSessionTest, UnendingChunkLinesAreRefusedOnceOverTheHeaderLimit) {
  // Two lines that never end: a chunk-size line with an extension, and a trailer after the last
  // chunk. The path is unknown and there is no Host or token, because these lines are read before
  // any check runs.
  for (const std::string_view line : {"1;", "0\r\nX-T: "}) {
    FakeHost fresh;
    WebSession one(policy, fresh, start);
    std::string out = feed(one, "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", start);
    out += feed(one, line, start);
    const std::string piece(1024, 'a');
    int pieces = 0;
    // At most 64 KiB is fed, 1 KiB at a time; the loop ends once the session starts closing.
    for (; pieces < 64 && !one.closing(); ++pieces) {
      out += feed(one, piece, start);
    }
    // The refusal comes within one piece of passing kMaxHeaderBytes, so the buffered bytes stay
    // bounded.
    EXPECT_LE(pieces * piece.size(), WebSession::kMaxHeaderBytes + piece.size()) << line;
    const auto responses = parseResponses(out);
    ASSERT_EQ(responses.size(), 1u) << line;
    EXPECT_EQ(responses[0].status, 431) << line;
    EXPECT_TRUE(one.closing()) << line;
  }
}

TEST_F(WebSessionTest, HeaderDeadlineRunsFromOpenAndFromEachResponse) {
  // Before anything is received the deadline is the open time plus kHeaderTimeout.
  EXPECT_EQ(session.headerDeadline(), start + seconds(10));
  // Part of a request does not move it.
  EXPECT_EQ(send("GET /api/state HTTP/1.1\r\n", start + seconds(4)), "");
  EXPECT_EQ(session.headerDeadline(), start + seconds(10));
  // The head completes at +6 s and is answered then, so the deadline moves to +6 + 10 = +16 s.
  EXPECT_NE(send(kHost + kBearer + "\r\n", start + seconds(6)), "");
  EXPECT_EQ(session.headerDeadline(), start + seconds(16));
  // Nor does a request's body before it is whole.
  EXPECT_EQ(send("POST /api/command HTTP/1.1\r\n" + kHost + kBearer + "Content-Length: 2\r\n\r\nf",
                 start + seconds(7)),
            "");
  EXPECT_EQ(session.headerDeadline(), start + seconds(16));
  // The last body byte at +9 s completes the request, so the deadline becomes +19 s.
  EXPECT_NE(send("c", start + seconds(9)), "");
  EXPECT_EQ(session.headerDeadline(), start + seconds(19));

  EXPECT_NE(send(request("GET", "/api/events", kHost + kBearer), start + seconds(10)), "");
  // A streaming connection has no header deadline.
  EXPECT_EQ(session.headerDeadline(), std::nullopt);
}

// The POST that arrives in the same bytes as the events request is dropped, as is any later input.
TEST_F(WebSessionTest, EventStreamStartsAndIgnoresInput) {
  const std::string text = request("GET", "/api/events", kHost + kBearer) +
                           request("POST", "/api/command", kHost + kBearer, "a1");
  const std::string out = send(text);
  // The stream's head ends with the empty line and has no body yet; events are sent later by
  // eventText.
  EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
  const auto responses = parseResponses(out);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].header("content-type"), "text/event-stream");
  EXPECT_EQ(responses[0].header("content-length"), std::nullopt);
  EXPECT_EQ(responses[0].header("cache-control"), "no-store");
  EXPECT_EQ(responses[0].body, "");
  EXPECT_TRUE(session.streaming());
  EXPECT_FALSE(session.closing());
  EXPECT_EQ(send(request("POST", "/api/command", kHost + kBearer, "l1")), "");
  EXPECT_TRUE(host.lines.empty());
}

// "\r\n" counts as one line end and a lone "\r" as another. Empty data still gets one empty
// "data:" line, so an event always carries data.
TEST(EventTextTest, OneDataLineForEachLine) {
  const struct {
    std::string_view name;
    std::string_view data;
    std::string_view text;
  } cases[] = {
      {"state", "{\"a\":1}", "event: state\ndata: {\"a\":1}\n\n"},
      {"traffic", "line 1\nline 2", "event: traffic\ndata: line 1\ndata: line 2\n\n"},
      {"traffic", "a\r\nb\rc", "event: traffic\ndata: a\ndata: b\ndata: c\n\n"},
      {"dropped", "12", "event: dropped\ndata: 12\n\n"},
      {"state", "", "event: state\ndata: \n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventText(c.name, c.data), c.text) << c.data;
  }
}

// The parser takes the body as it comes, so only the last byte completes the request and yields a
// response.
TEST_F(WebSessionTest, RequestOneByteAtATime) {
  const std::string text = request("POST", "/api/command", kHost + kBearer, "fc\n");
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out = send(text.substr(i, 1));
    if (i + 1 < text.size()) {
      ASSERT_EQ(out, "") << i;
    }
  }
  const auto responses = parseResponses(out);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "{\"ok\":true,\"text\":\"ok 1\\u000a\"}");
  EXPECT_EQ(host.lines, std::vector<std::string>{"fc"});
}

// Two requests in one read, with the empty line some clients send after a
// body between them.
TEST_F(WebSessionTest, PipelinedRequestsAnsweredInOrder) {
  const auto responses =
      parseResponses(send(request("POST", "/api/command", kHost + kBearer, "c1") + "\r\n" +
                          request("GET", "/api/state", kHost + kBearer)));
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].body, "{\"ok\":true,\"text\":\"ok 1\\u000a\"}");
  EXPECT_EQ(responses[1].body, "{\"device\":null}");
  EXPECT_EQ(host.lines, std::vector<std::string>{"c1"});
  EXPECT_FALSE(session.closing());
}

// Each chart response alone is larger than kMaxResponseBytes, so every call answers exactly one
// request and keeps the rest pending.
TEST_F(WebSessionTest, PipelinedRequestsWaitWhileTheirResponsesWouldPassTheBound) {
  // Each response is larger than the bound: one a call.
  constexpr int kRequests = 5;
  std::string text;
  for (int i = 0; i < kRequests; ++i) {
    text += request("GET", "/chart.min.js", kHost + kBearer);
  }
  std::string out = send(text);
  ASSERT_GE(out.size(), WebSession::kMaxResponseBytes);
  EXPECT_EQ(parseResponses(out).size(), 1u);
  int calls = 1;
  // An empty call answers the next pending request; the 2 * kRequests cap stops the loop if
  // requests stay waiting.
  while (session.requestsWaiting() && calls < 2 * kRequests) {
    out += send("");
    ++calls;
  }
  EXPECT_FALSE(session.requestsWaiting());
  // One response per call: the first send and four empty calls make five.
  EXPECT_EQ(calls, kRequests);
  const auto responses = parseResponses(out);
  ASSERT_EQ(responses.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(responses.back().status, 200);
}

// "Connection: close", HTTP/1.0, and even HTTP/1.0 with keep-alive all close, since respond closes
// for any version below 1.1. The second request never reaches the host.
TEST_F(WebSessionTest, ConnectionCloseAndHttp10EndTheConnection) {
  const std::string requests[] = {
      request("POST", "/api/command", kHost + kBearer + "Connection: close\r\n", "c1"),
      "POST /api/command HTTP/1.0\r\n" + kHost + kBearer + "Content-Length: 2\r\n\r\nc1",
      "POST /api/command HTTP/1.0\r\n" + kHost + kBearer +
          "Connection: keep-alive\r\nContent-Length: 2\r\n\r\nc1",
  };
  for (const std::string& text : requests) {
    FakeHost fresh;
    WebSession one(policy, fresh, start);
    const std::string both = text + request("POST", "/api/command", kHost + kBearer, "c0");
    const auto responses = parseResponses(feed(one, both, start));
    ASSERT_EQ(responses.size(), 1u) << text;
    EXPECT_EQ(responses[0].status, 200) << text;
    EXPECT_EQ(responses[0].header("connection"), "close") << text;
    EXPECT_TRUE(one.closing()) << text;
    EXPECT_EQ(fresh.lines, std::vector<std::string>{"c1"}) << text;
  }
}

}  // namespace
}  // namespace sim::web
