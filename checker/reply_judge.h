#ifndef TALVO_CHECKER_REPLY_JUDGE_H_
#define TALVO_CHECKER_REPLY_JUDGE_H_

// Judges one reply by what the client makes of it: the client sends a
// request, receives once into a 512-byte buffer with no time-out, checks the
// magic number only and reads the value at offset 13 whatever `length` says.
// No I/O here: the socket side records what came (the reads, how the wait
// ended, what followed in a grace time) and this decides what it means.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace checker {

// The client's receive buffer: one receive takes at most this much.
inline constexpr std::size_t kClientReceiveSize = 512;

// One receive as it came: its bytes, and when, in milliseconds after the
// request began to be written.
struct Read {
  std::vector<std::uint8_t> bytes;
  double atMs = 0;
};

// How a wait on the connection ended.
enum class Ending {
  Done,      // nothing more was needed: the reply is whole, or can never be
  TimedOut,  // the time-out passed first
  Closed,    // the server closed the connection
  Reset,     // the server reset the connection
  Failed,    // another socket error
};

// The bytes a problem shows of what came.
inline constexpr std::size_t kShownBytes = 16;

// What came for one request.
struct Observation {
  bool requestSent = true;  // false: the request could not be sent (see ending, error)
  std::vector<Read> reads;  // the reply's reads, the first as large as the client's
  Ending ending = Ending::TimedOut;
  std::string error;  // the system's words, for Reset and Failed
  // What followed a reply that was whole, within the grace time.
  std::size_t unaskedBytes = 0;
  std::vector<std::uint8_t> unaskedStart;  // the first kShownBytes of them, to show
  std::optional<Ending> endedAfter;        // Closed, Reset or Failed in the grace time
};

// How many more bytes make whole the reply that `received` begins: 0 when it
// is whole, or when no more bytes can make it one the client takes (a wrong
// magic number, a length beyond what the format allows). The reader waits
// for more while this is not 0, and never for more than a 13-byte header and
// a payload shorter than 1400 bytes, whatever a header announces.
std::size_t bytesStillNeeded(std::span<const std::uint8_t> received);

// What the reply to a request must be.
struct Expectation {
  std::uint16_t type = 0;
  // The value it must carry: the one just set, or the one set before and
  // now asked back.
  std::optional<std::int32_t> value;
  int timeoutMs = 2000;
};

struct Problem {
  std::string expected;
  std::string seen;
};

struct Judgement {
  std::vector<Problem> problems;  // none: the client takes this reply as meant
  std::size_t pieces = 0;         // reads the reply came in
  std::size_t bytes = 0;          // the reply's size as its header gives it
  std::optional<std::int32_t> value;
  std::optional<double> wholeAtMs;  // when the reply was whole
  bool whole = false;               // a whole reply of the right magic number came
  // The connection may carry the next request: the reply was whole, nothing
  // followed it, and the connection is open.
  bool inStep = false;

  bool ok() const { return problems.empty(); }
};

Judgement judgeReply(const Expectation& expected, const Observation& seen);

// "TALVO_MESSAGE_CONNECT", or "type 7" for a code without a name.
std::string typeName(std::uint16_t type);
// Bytes in hexadecimal, "01 18 00", at most `limit` of them, then "...".
std::string hexBytes(std::span<const std::uint8_t> bytes, std::size_t limit = 16);
// The range the client reports for a type's value ("0 or 1"), as the message
// table gives it; empty for NONE and for a code without a name.
std::string valueRangeText(std::uint16_t type);

// The wire bytes of a request: a header and, with a value, its 4 bytes and
// the set flag 1.
std::vector<std::uint8_t> requestBytes(std::uint16_t type, std::optional<std::int32_t> value);

}  // namespace checker

#endif  // TALVO_CHECKER_REPLY_JUDGE_H_
