#ifndef TALVO_CHECKER_SERVER_LINK_H_
#define TALVO_CHECKER_SERVER_LINK_H_

// The server as the checks reach it: its addresses, the connection they
// share (opened again after a reply left it out of step), connections of a
// check's own, and requests with their replies judged. Its sockets come from
// the net::Network and its time from the Clock it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checker/clock.h"
#include "checker/connection.h"
#include "checker/reply_judge.h"
#include "net/network.h"
#include "net/socket_address.h"

namespace checker {

class ServerLink {
 public:
  // The grace time after each reply for unasked bytes, and after the last
  // round of each type, where a late second reply has no next request to
  // hide behind.
  static constexpr int kGraceMs = 2;
  static constexpr int kLastGraceMs = 100;

  // `timeoutMs` bounds every wait for a connection or a reply.
  ServerLink(net::Network& network, Clock& clock, int timeoutMs)
      : network_(network), clock_(clock), timeoutMs_(timeoutMs) {}

  void setAddresses(std::vector<net::Endpoint> addresses) { addresses_ = std::move(addresses); }
  Clock& clock() { return clock_; }
  int timeoutMs() const { return timeoutMs_; }
  // A request with the set flag 1 went out.
  bool changed() const { return changed_; }

  // The connection the checks share. Throws ConnectFailed.
  Connection& shared();
  // Closes the shared connection, so that a server that serves one client
  // at a time can take another.
  void dropShared() { shared_.reset(); }
  // A connection of the caller's own. Throws ConnectFailed.
  Connection open();

  // One request on the shared connection, its reply judged; a connection
  // that could not be made is a problem of the judgement.
  Judgement ask(std::uint16_t type, std::optional<std::int32_t> value = std::nullopt,
                std::optional<std::int32_t> expect = std::nullopt, int graceMs = kGraceMs);
  // NONE asked on `connection`, its reply judged.
  Judgement askNone(Connection& connection);

  // Requests in turn, each with the value its reply must carry; stops at the
  // first reply that is not as expected, and says why in `why`.
  struct Step {
    std::uint16_t type;
    std::optional<std::int32_t> value;  // sent with the set flag 1
    std::int32_t expect;
  };
  bool steps(const std::vector<Step>& list, std::string& why);

 private:
  net::Network& network_;
  Clock& clock_;
  int timeoutMs_;
  std::vector<net::Endpoint> addresses_;
  std::optional<Connection> shared_;
  bool changed_ = false;
};

}  // namespace checker

#endif  // TALVO_CHECKER_SERVER_LINK_H_
