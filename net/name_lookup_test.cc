/*
 * Tests lookUpEndpoints on numeric and local names only, and the text of its errors.
 */
#include "net/name_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/socket.h"

namespace net {
namespace {

TEST(LookUpEndpoints, NumericAddressAndPortStandForThemselves) {
  EXPECT_EQ(lookUpEndpoints("127.0.0.1", "2020"), (std::vector<Endpoint>{{"127.0.0.1", 2020}}));
  EXPECT_EQ(lookUpEndpoints("::1", "65535"), (std::vector<Endpoint>{{"::1", 65535, true}}));
}

TEST(LookUpEndpoints, LocalhostGivesLoopbackAddressesEachOnce) {
  const std::vector<Endpoint> found = lookUpEndpoints("localhost", "2020");
  ASSERT_FALSE(found.empty());
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_TRUE(found[i] == (Endpoint{"127.0.0.1", 2020}) ||
                found[i] == (Endpoint{"::1", 2020, true}))
        << found[i].text();
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(found[i], found[j]);
    }
  }
}

TEST(LookUpEndpoints, WhatDoesNotResolveThrowsWithTheResolversCode) {
  // Local names only: nothing goes to a name server.
  const std::string withNul(
      "20\0"
      "20",
      5);
  // The unknown service fails in the resolver; the one with a NUL is refused before it, with a
  // message that still starts with getaddrinfo.
  for (const std::string& service : {std::string("no-such-service-here"), withNul}) {
    try {
      lookUpEndpoints("127.0.0.1", service);
      ADD_FAILURE() << "no error for service " << service;
    } catch (const SocketError& error) {
      // rfind from position 0 matches only at the start.
      EXPECT_EQ(std::string(error.what()).rfind("getaddrinfo", 0), 0u) << error.what();
    }
  }
  // The resolver's failure carries its code, with its text in parentheses.
  try {
    lookUpEndpoints("127.0.0.1", "no-such-service-here");
  } catch (const SocketError& error) {
    // "getaddrinfo failed: -8 (Servname not supported for ai_socktype)"
    EXPECT_NE(std::string(error.what()).find("getaddrinfo failed: "), std::string::npos);
    EXPECT_NE(std::string(error.what()).find(" ("), std::string::npos);
  }
}

}  // namespace
}  // namespace net
