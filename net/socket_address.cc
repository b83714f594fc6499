/*
 * Converts between numeric address text, Endpoint and the system's sockaddr forms, and classifies
 * addresses by their bytes. Every address test rejects text holding a NUL and then uses inet_pton
 * for the Endpoint's own family, so no name is ever resolved. parseEndpoint checks the text's
 * shape first, then the address, then the port; reaches compares raw bytes and falls back to the
 * unspecified and loopback tests.
 */
#include "net/socket_address.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "net/platform.h"
#include "net/socket.h"

namespace net {

// Example: {"::1", 2020, true} gives "[::1]:2020"; the host is written as stored, not normalized.
std::string Endpoint::text() const {
  // Appended piece by piece: "[" + std::string(...) sets off a false
  // -Wrestrict in mingw-w64's GCC 12.
  std::string text;
  if (ipv6) {
    text += '[';
    text += host;
    text += ']';
  } else {
    text += host;
  }
  text += ':';
  text += std::to_string(port);
  return text;
}

bool isNumericAddress(const std::string& host, bool ipv6) {
  // The address is read as a C string: a NUL would hide what follows it.
  if (host.find('\0') != std::string::npos) {
    return false;
  }
  // May throw SocketError; an in6_addr is large enough for IPv4's 4 bytes too.
  startSockets();
  in6_addr buffer;
  return inet_pton(ipv6 ? AF_INET6 : AF_INET, host.c_str(), &buffer) == 1;
}

namespace {

// The address's bytes (4 or 16 of them), or nullopt when it is not numeric.
std::optional<std::array<unsigned char, 16>> addressBytes(const Endpoint& at) {
  // Zeroed: IPv4 fills only the first 4 bytes, so two IPv4 results still compare equal over all
  // 16.
  std::array<unsigned char, 16> bytes{};
  if (at.host.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  startSockets();
  if (inet_pton(at.ipv6 ? AF_INET6 : AF_INET, at.host.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  return bytes;
}

bool allZero(const unsigned char* first, const unsigned char* last) {
  return std::all_of(first, last, [](unsigned char b) { return b == 0; });
}

}  // namespace

bool isUnspecified(const Endpoint& at) {
  const auto bytes = addressBytes(at);
  return bytes && allZero(bytes->data(), bytes->data() + (at.ipv6 ? 16 : 4));
}

bool isLoopback(const Endpoint& at) {
  const auto bytes = addressBytes(at);
  if (!bytes) {
    return false;
  }
  return at.ipv6 ? allZero(bytes->data(), bytes->data() + 15) && (*bytes)[15] == 1
                 : (*bytes)[0] == 127;
}

bool reaches(const Endpoint& to, const Endpoint& listener) {
  if (to.port != listener.port || to.ipv6 != listener.ipv6) {
    return false;
  }
  const auto a = addressBytes(to);
  const auto b = addressBytes(listener);
  if (!a || !b) {
    return false;
  }
  // Same port, family and bytes: ::1 and 0:0::0:1 match although their text differs.
  if (*a == *b) {
    return true;
  }
  return isUnspecified(listener) && (isLoopback(to) || isUnspecified(to));
}

std::optional<Endpoint> parseEndpoint(std::string_view text, std::string* why) {
  const auto fail = [why](std::string reason) -> std::optional<Endpoint> {
    if (why != nullptr) {
      *why = std::move(reason);
    }
    return std::nullopt;
  };
  Endpoint endpoint;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // Needs a ']' followed by ':'; for "[::1]:2020" close is 4, the host is "::1" and the port
    // text "2020".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("expected [ADDR]:PORT");
    }
    endpoint.host = std::string(text.substr(1, close - 1));
    endpoint.ipv6 = true;
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    // Exactly one colon: an unbracketed IPv6 address such as "::1:2020" is rejected here, before
    // its address is read.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return fail("expected ADDR:PORT, with an IPv6 address in brackets");
    }
    endpoint.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  if (!isNumericAddress(endpoint.host, endpoint.ipv6)) {
    return fail("'" + endpoint.host + "' is not a numeric " + (endpoint.ipv6 ? "IPv6" : "IPv4") +
                " address");
  }
  std::uint16_t number = 0;
  // from_chars into uint16_t rejects 65536 as out of range and "-1" or "http" as no number; the
  // end check rejects "2020x".
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return fail("port must be 0 to 65535");
  }
  endpoint.port = number;
  return endpoint;
}

namespace detail {

bool toSocketAddress(const Endpoint& at, sockaddr_storage& address, socklen_t& length) {
  // Zeroed so fields not set below (flow info, scope id, padding) are 0; length is set even when
  // the text fails to parse.
  address = sockaddr_storage{};
  if (at.host.find('\0') != std::string::npos) {
    return false;  // read as a C string, the address would end at the NUL
  }
  if (at.ipv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    // htons puts the port in network byte order: 2020 (0x07E4) is stored as the bytes 07 E4.
    in6.sin6_port = htons(at.port);
    length = sizeof in6;
    return inet_pton(AF_INET6, at.host.c_str(), &in6.sin6_addr) == 1;
  }
  auto& in4 = reinterpret_cast<sockaddr_in&>(address);
  in4.sin_family = AF_INET;
  in4.sin_port = htons(at.port);
  length = sizeof in4;
  return inet_pton(AF_INET, at.host.c_str(), &in4.sin_addr) == 1;
}

Endpoint fromSocketAddress(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  // Any family other than AF_INET6 is read as IPv4.
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return {host, ntohs(in6.sin6_port), true};
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
  return {host, ntohs(in4.sin_port), false};
}

}  // namespace detail

}  // namespace net
