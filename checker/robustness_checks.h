#ifndef TALVO_CHECKER_ROBUSTNESS_CHECKS_H_
#define TALVO_CHECKER_ROBUSTNESS_CHECKS_H_

// The checks that send what a faulty client might, each on a connection of
// its own, and then ask whether a new connection is served.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "checker/check_context.h"
#include "checker/check_list.h"
#include "checker/report.h"

namespace checker {

enum class Fault {
  UnknownType,  // a request of a type the client never sends
  BadMagic,     // a request with the magic number's bytes swapped
  ShortHeader,  // 7 bytes of a header, then an orderly close
  MidMessage,   // a header and half its payload, then a reset
};

// How the faulty connection ends once its bytes are sent.
enum class Then {
  Answer,  // waits for what the server does, then closes
  Close,
  Reset,
};

struct FaultCase {
  Fault fault;
  std::vector<std::uint8_t> (*bytes)();
  Then then;
  // What was done when the bytes went out; for Answer, what the server did
  // follows it.
  const char* sent;
  // What was done when they could not all go; the error follows it.
  const char* notSent;
};

// The bytes each fault sends.
std::vector<std::uint8_t> unknownTypeRequest();
std::vector<std::uint8_t> swappedMagicRequest();
std::vector<std::uint8_t> shortHeaderBytes();
std::vector<std::uint8_t> cutMessageBytes();

// What each fault sends and how its connection ends. The check of a fault
// without its row here is not built.
inline constexpr std::array kFaultCases = {
    FaultCase{Fault::UnknownType, unknownTypeRequest, Then::Answer,
              "to a request of type 7 the server ",
              "to a request of type 7 the server could not be sent to"},
    FaultCase{Fault::BadMagic, swappedMagicRequest, Then::Answer,
              "to a request with the magic number swapped, 0x0118 (bytes 18 01), the server ",
              "to a request with the magic number swapped, 0x0118 (bytes 18 01), the server "
              "could not be sent to"},
    FaultCase{Fault::ShortHeader, shortHeaderBytes, Then::Close,
              "7 bytes of an IMAGECOUNT header were sent and the connection closed",
              "7 bytes of a header could not be sent"},
    FaultCase{Fault::MidMessage, cutMessageBytes, Then::Reset,
              "an IMAGECOUNT header and 2 of its 4 payload bytes were sent and the connection "
              "reset",
              "a message cut short could not be sent"},
};

// The index of the fault's row in kFaultCases; the table's size when it has
// none. An index, not a pointer: a sanitizer build cannot compare addresses
// at compile time.
constexpr std::size_t faultCaseIndex(Fault fault) {
  std::size_t i = 0;
  while (i < kFaultCases.size() && kFaultCases[i].fault != fault) {
    ++i;
  }
  return i;
}

CheckResult runFault(CheckContext& context, const CheckInfo& check, const FaultCase& fc);

// The check of one fault, as the check list holds it.
template <Fault fault>
CheckResult robustness(CheckContext& context, const CheckInfo& check) {
  constexpr std::size_t row = faultCaseIndex(fault);
  static_assert(row < kFaultCases.size(), "a fault needs its row in kFaultCases");
  return runFault(context, check, kFaultCases[row]);
}

}  // namespace checker

#endif  // TALVO_CHECKER_ROBUSTNESS_CHECKS_H_
