/*
 * Tests the text form of endpoints, their classification as unspecified or loopback, and the
 * reasons parseEndpoint gives for bad text.
 */
#include "net/socket_address.h"

#include <gtest/gtest.h>

#include <string>

namespace net {
namespace {

// Round trips hold for any accepted spelling, as the host is kept as written; the last check shows
// the brackets are not part of the host.
TEST(Endpoint, TextRoundTrips) {
  for (const char* text : {"127.0.0.1:2020", "0.0.0.0:0", "[::1]:2020", "[::]:65535", "[fe80::1]:1",
                           "[::ffff:10.0.0.1]:80"}) {
    const auto endpoint = parseEndpoint(text);
    ASSERT_TRUE(endpoint) << text;
    EXPECT_EQ(endpoint->text(), text);
  }
  EXPECT_EQ(parseEndpoint("[::1]:2020"), (Endpoint{"::1", 2020, true}));
}

// Classification goes by the address bytes, so every spelling of :: or ::1 agrees; IPv4-mapped
// loopback and names such as localhost are neither.
TEST(Endpoint, UnspecifiedAndLoopbackInAnySpelling) {
  const struct {
    Endpoint at;
    bool unspecified;
    bool loopback;
  } cases[] = {
      {{"0.0.0.0", 1, false}, true, false},    {{"::", 1, true}, true, false},
      {{"::0", 1, true}, true, false},         {{"0:0:0:0:0:0:0:0", 1, true}, true, false},
      {{"127.0.0.1", 1, false}, false, true},  {{"127.255.0.9", 1, false}, false, true},
      {{"::1", 1, true}, false, true},         {{"0:0::0:1", 1, true}, false, true},
      {{"192.0.2.1", 1, false}, false, false}, {{"::ffff:127.0.0.1", 1, true}, false, false},
      {{"localhost", 1, false}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUnspecified(c.at), c.unspecified) << c.at.host;
    EXPECT_EQ(isLoopback(c.at), c.loopback) << c.at.host;
  }
}

// The shape of the text is checked first, then the address, then the port: brackets make the
// address be read as IPv6, and an address without a port fails the shape test.
TEST(Endpoint, BadTextSaysWhatIsWrong) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"localhost:2020", "'localhost' is not a numeric IPv4 address"},  // no lookup
      {"256.0.0.1:2020", "'256.0.0.1' is not a numeric IPv4 address"},
      {"[127.0.0.1]:2020", "'127.0.0.1' is not a numeric IPv6 address"},
      {"::1:2020", "expected ADDR:PORT, with an IPv6 address in brackets"},
      {"127.0.0.1", "expected ADDR:PORT, with an IPv6 address in brackets"},
      {"[::1]2020", "expected [ADDR]:PORT"},
      {"[::1", "expected [ADDR]:PORT"},
      {"[::1]:", "port must be 0 to 65535"},
      {"127.0.0.1:65536", "port must be 0 to 65535"},
      {"127.0.0.1:-1", "port must be 0 to 65535"},
      {"127.0.0.1:2020x", "port must be 0 to 65535"},
      {"127.0.0.1:http", "port must be 0 to 65535"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(parseEndpoint(c.text, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

}  // namespace
}  // namespace net
