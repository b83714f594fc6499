/*
 * Builds the bytes of each faulty request and runs one fault check. The shared connection is
 * dropped, the fault's bytes go out on a connection of their own, and that connection ends as the
 * case's Then says. A NONE request on another new connection then decides the outcome. serverDid
 * puts what the faulty connection saw into words that follow the case's sent text, and every
 * result carries what was done.
 */
#include "checker/robustness_checks.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "checker/check_text.h"
#include "protocol/message_type.h"
#include "protocol/wire_format.h"

namespace checker {

namespace {

// An unnamed type the client never sends.
constexpr std::uint16_t kUnknownType = 7;

// A request with a 4-byte payload and the set flag 0: whole, it only asks.
std::vector<std::uint8_t> askWithPayload(std::uint16_t type) {
  // With value 0, requestBytes gives a request that carries a 4-byte payload. Clearing the set
  // flag makes it only ask.
  std::vector<std::uint8_t> bytes = requestBytes(type, 0);
  bytes[wire::kSetFlagOffset] = 0;
  return bytes;
}

// The vector is taken by value, so cutting it leaves the caller's copy whole. A count above its
// size would pad with zero bytes.
std::vector<std::uint8_t> firstOf(std::vector<std::uint8_t> bytes, std::size_t count) {
  bytes.resize(count);
  return bytes;
}

// What the server did with a request a faulty client might send.
std::string serverDid(const Observation& seen, int timeoutMs) {
  // All reads are joined, so the text gives the total answered and every byte in hex, however many
  // pieces they came in.
  std::size_t bytes = 0;
  std::vector<std::uint8_t> start;
  for (const Read& read : seen.reads) {
    bytes += read.bytes.size();
    start.insert(start.end(), read.bytes.begin(), read.bytes.end());
  }
  std::string text;
  if (bytes > 0) {
    text = "answered " + std::to_string(bytes) + " bytes (" + hexBytes(start) + ")";
  }
  std::string end;
  switch (seen.ending) {
    case Ending::Done:
      break;
    case Ending::TimedOut:
      // A time-out after some bytes adds nothing, because the answer already says what happened.
      // Only silence is reported as no answer.
      end = bytes > 0 ? "" : "gave no answer within " + std::to_string(timeoutMs) + " ms";
      break;
    case Ending::Closed:
      end = "closed the connection";
      break;
    case Ending::Reset:
      end = "reset the connection";
      break;
    case Ending::Failed:
      end = "failed the connection (" + seen.error + ")";
      break;
  }
  if (!end.empty()) {
    // The two parts are joined with " and " only when both exist. Done with no bytes leaves the
    // text empty.
    text += (text.empty() ? "" : " and ") + end;
  }
  return text;
}

}  // namespace

std::vector<std::uint8_t> unknownTypeRequest() {
  // No value means a plain ask of a type with no name.
  return requestBytes(kUnknownType, std::nullopt);
}

std::vector<std::uint8_t> swappedMagicRequest() {
  auto request = requestBytes(TALVO_MESSAGE_NONE, std::nullopt);
  // Only the first two bytes change places; the rest is an ordinary NONE ask.
  std::swap(request[0], request[1]);
  return request;
}

std::vector<std::uint8_t> shortHeaderBytes() {
  // Seven bytes stop inside the header, so the server holds an incomplete header when the
  // connection closes.
  return firstOf(askWithPayload(TALVO_MESSAGE_IMAGECOUNT), 7);
}

std::vector<std::uint8_t> cutMessageBytes() {
  // The whole header and 2 of the 4 payload bytes.
  return firstOf(askWithPayload(TALVO_MESSAGE_IMAGECOUNT), wire::kHeaderSize + 2);
}

CheckResult runFault(CheckContext& context, const CheckInfo& check, const FaultCase& fc) {
  ServerLink& link = context.link;
  const int timeoutMs = link.timeoutMs();
  // A server may serve one client at a time: the shared connection is not
  // held open meanwhile.
  link.dropShared();
  std::string did;
  try {
    Connection faulty = link.open();
    const std::vector<std::uint8_t> bytes = fc.bytes();
    // A failed send does not decide the check. Its error goes into the text, the connection still
    // ends as the case says, and the new connection decides.
    if (const auto error = faulty.sendAll(bytes, timeoutMs)) {
      did = std::string(fc.notSent) + " (" + error->error + ")";
    } else if (fc.then == Then::Answer) {
      did = fc.sent + serverDid(faulty.waitForServer(timeoutMs), timeoutMs);
    } else {
      did = fc.sent;
    }
    // Only Reset ends the connection abruptly; Answer and Close both close it in order.
    if (fc.then == Then::Reset) {
      faulty.reset();
    } else {
      faulty.close();
    }
  } catch (const ConnectFailed& e) {
    // With no connection for the fault, nothing was sent, so no new connection is tried.
    return failed(check, std::string("a connection for the case: ") + e.what());
  }

  try {
    Connection fresh = link.open();
    // NONE is asked on the fresh connection and not on the shared one, so the answer shows the
    // server serving after the fault.
    const Judgement judgement = link.askNone(fresh);
    if (!judgement.ok()) {
      return failed(check, "a new connection served afterwards: " + problemsText(judgement) + " (" +
                               did + ")");
    }
    // An ok judgement is relied on to carry wholeAtMs, which gives the answer time.
    return passed(check, did + "; then a new connection was served (NONE answered in " +
                             msText(*judgement.wholeAtMs) + ")");
  } catch (const ConnectFailed& e) {
    return failed(check, std::string("a new connection served afterwards: none could be made (") +
                             e.what() + "; " + did + ")");
  }
}

}  // namespace checker
