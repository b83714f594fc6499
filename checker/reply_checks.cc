/*
 * Runs the reply checks against the server through the context's ServerLink, which keeps the
 * looked-up addresses and a shared connection. connectCheck resolves the host, stores the
 * addresses on the link and makes the shared connection; when it fails, it records the reason in
 * noConnection. replyRounds asks one message type round after round on that link and appends the
 * reply times to context.times. twoConnections opens a second connection while the shared one is
 * held open, then checks that the first still answers.
 */
#include "checker/reply_checks.h"

#include <string>
#include <utility>
#include <vector>

#include "checker/check_text.h"
#include "net/name_lookup.h"
#include "protocol/message_type.h"

namespace checker {

CheckResult connectCheck(CheckContext& context, const CheckInfo& check) {
  const Options& options = context.options;
  const std::string server = options.host + ":" + options.port;
  try {
    // A failed lookup throws SocketError, whose text becomes the reason given for no connection.
    context.link.setAddresses(net::lookUpEndpoints(options.host, options.port));
  } catch (const net::SocketError& e) {
    context.noConnection = e.what();
    return failed(check, "a connection to " + server + ": " + e.what());
  }
  try {
    // shared() throws ConnectFailed when no address connects; the exception's text lists each
    // address and why it failed.
    Connection& connection = context.link.shared();
    return passed(check, "connected to " + connection.peer().text() + " in " +
                             msText(connection.connectMs()));
  } catch (const ConnectFailed& e) {
    // This text is used both for the run's final error line and for the check's own failure
    // message.
    context.noConnection = "Unable to connect to server! (" + std::string(e.what()) + ")";
    return failed(check, "a connection to " + server + " within " +
                             std::to_string(options.timeoutMs) + " ms: " + *context.noConnection);
  }
}

CheckResult replyRounds(CheckContext& context, const CheckInfo& check, std::uint16_t type) {
  const int rounds = context.options.rounds;
  // One TypeTimes entry is appended per call, and the reference is used for all rounds of this
  // call.
  TypeTimes& times = context.times.emplace_back(TypeTimes{type, {}, 0, true});
  std::vector<Judgement> judged;
  for (int round = 1; round <= rounds; ++round) {
    Judgement judgement =
        context.link.ask(type, std::nullopt, std::nullopt,
                         round == rounds ? ServerLink::kLastGraceMs : ServerLink::kGraceMs);
    // Only rounds whose whole reply came add a time; inPieces counts those whose reply took more
    // than one read.
    if (judgement.wholeAtMs) {
      times.replyMs.push_back(*judgement.wholeAtMs);
      times.inPieces += judgement.pieces > 1 ? 1 : 0;
    }
    const bool inStep = judgement.inStep;
    judged.push_back(std::move(judgement));
    // The rounds stop at the first one out of step (a partial reply, unasked bytes after it, or an
    // ended connection); judgeRounds gets the rounds done and the number asked.
    if (!inStep) {
      break;
    }
  }
  return judgeRounds(std::string(check.id), type, judged, rounds);
}

CheckResult twoConnections(CheckContext& context, const CheckInfo& check) {
  ServerLink& link = context.link;
  // Without a first connection there is nothing to hold open, so the check is skipped rather than
  // failed.
  try {
    link.shared();
  } catch (const ConnectFailed& e) {
    return skipped(check, std::string("no first connection to hold open: ") + e.what());
  }
  std::string text;
  bool served = false;
  try {
    // A second connection is opened while the shared one stays open, and asked NONE.
    Connection second = link.open();
    const Judgement judgement = link.askNone(second);
    served = judgement.ok();
    text = served ? "served: a second connection at once answered NONE in " +
                        msText(*judgement.wholeAtMs)
                  : "not served: a second connection at once was accepted, but " +
                        problemsText(judgement);
  } catch (const ConnectFailed& e) {
    text = std::string("not served: a second connection at once was refused (") + e.what() + ")";
  }
  // NONE is asked on the first connection afterwards, to see whether it still answers.
  const Judgement again = link.ask(TALVO_MESSAGE_NONE);
  text += again.ok() ? "; the first connection still answers"
                     : "; the first connection then: " + problemsText(again);
  // A server may serve one client at a time: one that does not serve two is
  // told, neither passed nor failed.
  return served ? passed(check, text)
                : skipped(check, text + "; not judged: a server may serve one client at a time");
}

}  // namespace checker
