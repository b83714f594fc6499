#include "simulator/web/web_session.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <string>
#include <string_view>

#include "simulator/web/state_json.h"
#include "simulator/web/web_assets.h"

namespace sim::web {
namespace {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

// On every response: the page's own scripts, styles and images only, no
// framing, no guessing of types, no referrer, nothing kept in a cache.
constexpr std::string_view kCommonHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n";

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJson = "application/json";

constexpr std::string_view kNoTokenPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>talvoW6Sim: no access</title>"
    "</head>\n<body><h1>No access</h1>\n"
    "<p>This console opens only from the address that talvoW6Sim printed when it started, "
    "the line <code>talvoW6Sim web console on http://...</code>: open that address.</p>\n"
    "</body></html>\n";

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// A whole response. `extraHeaders` are header lines, each ending in "\r\n".
std::string response(int status, std::string_view contentType, std::string_view body, bool close,
                     std::string_view extraHeaders = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reasonPhrase(status);
  out += "\r\n";
  out += kCommonHeaders;
  out += extraHeaders;
  if (!contentType.empty()) {
    out += "Content-Type: ";
    out += contentType;
    out += "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

std::string_view trimSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Compares in a time that depends on the lengths only, so that the time a
// refusal takes tells nothing of how much of a guessed token was right.
bool sameToken(std::string_view given, std::string_view token) {
  if (token.empty() || given.size() != token.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return difference == 0;
}

struct Target {
  std::string_view path;
  std::optional<std::string_view> token;  // the query's first "token" parameter
};

Target splitTarget(std::string_view target) {
  Target result;
  const auto question = target.find('?');
  result.path = target.substr(0, question);
  if (question == std::string_view::npos) {
    return result;
  }
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (parameter.starts_with("token=")) {
      result.token = parameter.substr(6);
      return result;
    }
  }
  return result;
}

std::string_view fieldText(const Request& request, std::string_view name) {
  const auto it = request.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request.end()) {
    return {};
  }
  return {it->value().data(), it->value().size()};
}

bool hasField(const Request& request, std::string_view name) {
  return request.find(boost::beast::string_view(name.data(), name.size())) != request.end();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                               boost::beast::string_view(b.data(), b.size()));
}

// Whether a cookie `name` in any Cookie field carries `token`. Any of them
// may: a page of another port of this host can set a cookie of the same
// name (cookies do not tell ports apart), which must not shut the
// console's own out.
bool cookieCarries(const Request& request, std::string_view name, std::string_view token) {
  const auto [first, last] = request.equal_range(http::field::cookie);
  bool found = false;
  for (auto it = first; it != last; ++it) {
    std::string_view cookies(it->value().data(), it->value().size());
    while (!cookies.empty()) {
      const auto semicolon = cookies.find(';');
      const std::string_view cookie = trimSpaces(cookies.substr(0, semicolon));
      cookies =
          semicolon == std::string_view::npos ? std::string_view{} : cookies.substr(semicolon + 1);
      const auto equals = cookie.find('=');
      if (equals != std::string_view::npos && cookie.substr(0, equals) == name) {
        found = sameToken(cookie.substr(equals + 1), token) || found;
      }
    }
  }
  return found;
}

std::optional<std::string_view> bearerToken(const Request& request) {
  const std::string_view value = trimSpaces(fieldText(request, "Authorization"));
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() <= kScheme.size() ||
      !equalsIgnoringCase(value.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  return trimSpaces(value.substr(kScheme.size()));
}

// The body of POST /api/command run: one line, its line end optional.
CommandResult runCommandBody(WebHost& host, std::string_view body, SteadyTime now) {
  std::string_view line = body;
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return {false, "error: one command per request\n"};
  }
  if (line.find_first_not_of(" \t") == std::string_view::npos) {
    return {true, ""};
  }
  return host.runCommand(line, now);
}

}  // namespace

struct WebSession::Parser {
  std::optional<http::request_parser<http::string_body>> request;
  std::string pending;  // bytes received that the parser has not taken yet

  Parser() { startRequest(); }
  void startRequest() {
    request.emplace();
    request->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    request->body_limit(static_cast<std::uint64_t>(kMaxBodyBytes));
    request->eager(true);
  }
};

void WebSession::ParserDeleter::operator()(Parser* parser) const {
  delete parser;
}

WebSession::WebSession(const AccessPolicy& policy, WebHost& host, SteadyTime opened)
    : policy_(policy), host_(host), waitingSince_(opened), parser_(new Parser) {}

std::optional<SteadyTime> WebSession::headerDeadline() const {
  if (streaming_) {
    return std::nullopt;
  }
  return waitingSince_ + kHeaderTimeout;
}

bool WebSession::requestsWaiting() const {
  return held_ && !closing_ && !streaming_;
}

std::string WebSession::received(std::span<const std::uint8_t> bytes, SteadyTime now) {
  if (closing_ || streaming_) {
    return {};
  }
  Parser& parser = *parser_;
  parser.pending.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  // Pipelined requests are answered until kMaxResponseBytes are made; the
  // rest wait in `pending` for the next call, which the console makes once
  // the peer has read them.
  while (!closing_ && !streaming_ && !parser.pending.empty() && out.size() < kMaxResponseBytes) {
    // Empty lines before a request line are skipped, as some clients send
    // one after a request's body.
    if (!parser.request->got_some()) {
      parser.pending.erase(0, parser.pending.find_first_not_of("\r\n"));
      if (parser.pending.empty()) {
        break;
      }
    }
    boost::beast::error_code error;
    const std::size_t used = parser.request->put(
        boost::asio::buffer(parser.pending.data(), parser.pending.size()), error);
    parser.pending.erase(0, used);
    if (error == http::error::need_more) {
      // The body is taken as it comes, so what waits is a line the parser
      // needs whole: the headers (the parser bounds those), a chunk's size
      // line or the trailers, which only this bounds.
      if (parser.pending.size() > kMaxHeaderBytes) {
        closing_ = true;
        out += response(431, kText, "request line or chunk line over 8 KiB\n", true);
      }
      break;
    }
    if (error) {
      closing_ = true;
      if (error == http::error::header_limit) {
        out += response(431, kText, "request headers over 8 KiB\n", true);
      } else if (error == http::error::body_limit) {
        out += response(413, kText, "request body over 16 KiB\n", true);
      } else {
        out += response(400, kText, "malformed request\n", true);
      }
      break;
    }
    if (!parser.request->is_done()) {
      if (used == 0) {
        break;
      }
      continue;
    }
    out += respond(now);
    waitingSince_ = now;
    parser.startRequest();
  }
  if (closing_ || streaming_) {
    parser.pending.clear();
  }
  if (closing_) {
    waitingSince_ = now;  // the last response's time, from which it is closed
  }
  held_ = !parser.pending.empty() && out.size() >= kMaxResponseBytes;
  return out;
}

std::string WebSession::respond(SteadyTime now) {
  const Request& request = parser_->request->get();
  const bool close = !request.keep_alive() || request.version() < 11;
  closing_ = close;

  // The Host names this console: a page of another name that resolves to
  // this address (DNS rebinding) is not let in.
  const std::string_view host = fieldText(request, "Host");
  const bool knownHost =
      request.count(http::field::host) == 1 &&
      std::any_of(policy_.hosts.begin(), policy_.hosts.end(),
                  [&](const std::string& allowed) { return equalsIgnoringCase(host, allowed); });
  if (!knownHost) {
    closing_ = true;
    return response(421, kText, "this console answers only to its own address\n", true);
  }

  // A page of another site may send requests but not as this console's page.
  if (hasField(request, "Origin")) {
    const std::string_view origin = fieldText(request, "Origin");
    const bool ownOrigin =
        origin.starts_with("http://") &&
        std::any_of(policy_.hosts.begin(), policy_.hosts.end(), [&](const std::string& allowed) {
          return equalsIgnoringCase(origin.substr(7), allowed);
        });
    if (!ownOrigin) {
      closing_ = true;
      return response(403, kText, "requests from other origins are refused\n", true);
    }
  }
  if (hasField(request, "Sec-Fetch-Site")) {
    const std::string_view site = fieldText(request, "Sec-Fetch-Site");
    if (!equalsIgnoringCase(site, "same-origin") && !equalsIgnoringCase(site, "none")) {
      closing_ = true;
      return response(403, kText, "requests from other sites are refused\n", true);
    }
  }

  const std::string_view target(request.target().data(), request.target().size());
  const Target parts = splitTarget(target);
  const bool queryToken = parts.token && sameToken(*parts.token, policy_.token);
  const auto bearer = bearerToken(request);
  if (!queryToken && !(bearer && sameToken(*bearer, policy_.token)) &&
      !cookieCarries(request, policy_.cookieName, policy_.token)) {
    closing_ = true;
    return response(403, kHtml, kNoTokenPage, true);
  }
  admitted_ = true;

  const http::verb method = request.method();
  const auto methodNotAllowed = [&](std::string_view allow) {
    return response(405, kText, "method not allowed\n", close,
                    "Allow: " + std::string(allow) + "\r\n");
  };

  if (parts.path == "/api/command") {
    if (method != http::verb::post) {
      return methodNotAllowed("POST");
    }
    const CommandResult result = runCommandBody(host_, request.body(), now);
    const std::string body = std::string("{\"ok\":") + (result.ok ? "true" : "false") +
                             ",\"text\":" + jsonString(result.text) + "}";
    return response(200, kJson, body, close);
  }

  const WebAsset* asset = findAsset(parts.path);
  const bool known = asset != nullptr || parts.path == "/api/state" || parts.path == "/api/events";
  if (!known) {
    return response(404, kText, "not found\n", close);
  }
  if (method != http::verb::get) {
    return methodNotAllowed("GET");
  }
  if (parts.path == "/" && queryToken) {
    // The token moves from the address into a cookie, and so out of the
    // address bar and the history.
    return response(303, {}, {}, close,
                    "Location: /\r\nSet-Cookie: " + policy_.cookieName + "=" + policy_.token +
                        "; Path=/; HttpOnly; SameSite=Strict\r\n");
  }
  if (asset != nullptr) {
    return response(200, asset->contentType, asset->bytes, close);
  }
  if (parts.path == "/api/state") {
    return response(200, kJson, host_.stateJson(now), close);
  }
  // The event stream: no length, it ends when the connection does.
  streaming_ = true;
  closing_ = false;
  std::string out = "HTTP/1.1 200 OK\r\n";
  out += kCommonHeaders;
  out += "Content-Type: text/event-stream\r\n\r\n";
  return out;
}

std::string eventText(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out += name;
  out += '\n';
  // Each line of the data on a line of its own; any of the stream's line
  // ends ("\r\n", "\n", "\r") ends one.
  for (;;) {
    const auto end = data.find_first_of("\r\n");
    out += "data: ";
    out += data.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) {
      break;
    }
    const bool crlf = data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n';
    data.remove_prefix(end + (crlf ? 2 : 1));
  }
  out += '\n';
  return out;
}

}  // namespace sim::web
