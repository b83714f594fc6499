/*
 * Judges a wait's Observation as the client would read the reply, and builds request bytes and
 * message texts. judgeReply joins the reads and checks them in order: anything came, the magic
 * number, a whole header, the type, the length against the payload that came, and the value. It
 * then checks how the reads cut the reply, its size against the client's buffer, the bytes after
 * it, and whether the connection ended after it. It returns early where later checks would have
 * nothing to read. bytesStillNeeded uses the same framing to tell a reader how many bytes to wait
 * for. inStep says whether the next exchange would start at a reply's first byte.
 */
#include "checker/reply_judge.h"

#include <algorithm>

#include "base/hex_bytes.h"
#include "protocol/message_table.h"
#include "protocol/message_type.h"
#include "protocol/wire_header.h"

namespace checker {

namespace {

constexpr const char* kMagicExpected =
    "a reply starting with the magic number 0x1801 (bytes 01 18)";

// For example, plural(2, "read", "reads") gives "2 reads".
std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What the end of a wait says about the connection: "then nothing within
// 2000 ms", "then the server closed the connection".
std::string endingText(Ending ending, const std::string& error, int timeoutMs) {
  switch (ending) {
    case Ending::Done:
      return "";
    case Ending::TimedOut:
      return "nothing more within " + std::to_string(timeoutMs) + " ms";
    case Ending::Closed:
      return "the server closed the connection";
    case Ending::Reset:
      return "the server reset the connection";
    case Ending::Failed:
      return "the connection failed (" + error + ")";
  }
  return "";
}

// A request that could not be sent gets its own wording, with a reset told apart.
std::string nothingCame(const Observation& seen, int timeoutMs) {
  if (!seen.requestSent) {
    return seen.ending == Ending::Reset
               ? "none: the server reset the connection (" + seen.error + ")"
               : "none: the request could not be sent (" + seen.error + ")";
  }
  switch (seen.ending) {
    case Ending::TimedOut:
      return "none within " + std::to_string(timeoutMs) + " ms";
    case Ending::Closed:
      return "none: the server closed the connection";
    case Ending::Reset:
      return "none: the server reset the connection";
    default:
      return "none: the connection failed (" + seen.error + ")";
  }
}

// "TALVO_MESSAGE_CONNECT (2)"; a code without a name is its number alone.
std::string withCode(std::uint16_t type) {
  const char* name = messageTypeName(type);
  return name != nullptr ? std::string(name) + " (" + std::to_string(type) + ")"
                         : std::to_string(type);
}

// "17 bytes in 2 reads (13 + 4)".
std::string piecesText(const std::vector<std::size_t>& sizes) {
  // For example, sizes {13, 4} give "came in 2 reads (13 + 4 bytes)".
  std::string text = "came in " + plural(sizes.size(), "read", "reads") + " (";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    text += (i == 0 ? "" : " + ") + std::to_string(sizes[i]);
  }
  return text + " bytes)";
}

}  // namespace

// A type with no name is shown as "type 99".
std::string typeName(std::uint16_t type) {
  const char* name = messageTypeName(type);
  return name != nullptr ? name : "type " + std::to_string(type);
}

// Shows at most limit bytes in lower-case hex; " ..." marks that more were left out.
std::string hexBytes(std::span<const std::uint8_t> bytes, std::size_t limit) {
  std::string text =
      base::hexBytes(bytes.first(std::min(bytes.size(), limit)), base::HexCase::Lower);
  if (bytes.size() > limit) {
    text += " ...";
  }
  return text;
}

std::string valueRangeText(std::uint16_t type) {
  const wire::MessageTypeInfo* info = wire::findMessageType(type);
  return info != nullptr ? std::string(info->rangeText) : "";
}

// Only a request with a value gets set flag 1, a payload length of kValueSize and the value at
// kPayloadOffset; otherwise it is a header alone. The buffer is zero-filled before the header is
// written.
std::vector<std::uint8_t> requestBytes(std::uint16_t type, std::optional<std::int32_t> value) {
  wire::Header header;
  header.type = type;
  header.setFlag = value ? 1 : 0;
  header.length = value ? wire::kValueSize : 0;
  std::vector<std::uint8_t> bytes(wire::kHeaderSize + header.length, 0);
  header.writeTo(bytes);
  if (value) {
    wire::writeI32(&bytes[wire::kPayloadOffset], *value);
  }
  return bytes;
}

// Returns 0 when waiting would not help: the magic is wrong, the length is one the format does not
// allow, or enough bytes came. Before a whole header, it returns what the header still lacks.
std::size_t bytesStillNeeded(std::span<const std::uint8_t> received) {
  const auto magic = wire::peekMagic(received);
  if (magic && *magic != wire::kMagic) {
    return 0;
  }
  const auto header = wire::Header::parse(received);
  if (!header) {
    return wire::kHeaderSize - received.size();
  }
  if (!header->lengthOk()) {
    return 0;
  }
  const std::uint64_t size = header->messageSize();
  // Bytes beyond the framed size also give 0, not a negative count.
  return size > received.size() ? static_cast<std::size_t>(size - received.size()) : 0;
}

Judgement judgeReply(const Expectation& expected, const Observation& seen) {
  Judgement judgement;
  auto problem = [&judgement](std::string what, std::string saw) {
    judgement.problems.push_back({std::move(what), std::move(saw)});
  };

  std::vector<std::uint8_t> all;
  for (const Read& read : seen.reads) {
    all.insert(all.end(), read.bytes.begin(), read.bytes.end());
  }
  const std::string then = endingText(seen.ending, seen.error, expected.timeoutMs);
  const std::string timeout = std::to_string(expected.timeoutMs);

  // Nothing came, so there is nothing to judge further.
  if (all.empty()) {
    problem("a reply within " + timeout + " ms", nothingCame(seen, expected.timeoutMs));
    return judgement;
  }
  const auto magic = wire::peekMagic(all);
  // The reads are not empty but hold too little for a magic number, which means a single byte
  // came.
  if (!magic) {
    problem(kMagicExpected, "1 byte came (" + hexBytes(all) + "), then " + then);
    return judgement;
  }
  if (*magic != wire::kMagic) {
    problem(kMagicExpected, "it starts " + hexBytes(all) + "; the client reports it as malformed");
    return judgement;
  }
  const auto header = wire::Header::parse(all);
  if (!header) {
    problem("a whole 13-byte header",
            plural(all.size(), "byte", "bytes") + " came (" + hexBytes(all) + "), then " + then);
    return judgement;
  }

  // A wrong type is recorded, but judging goes on so that the other problems are reported too.
  if (header->type != expected.type) {
    problem("type " + withCode(expected.type), "type " + withCode(header->type));
  }

  // The reply as the header frames it. A length the format does not allow
  // was not waited for: the reader stopped there.
  const bool framed = header->lengthOk();
  // Without an allowed length the reply's end is unknown, so every byte that came counts as reply.
  const std::size_t replySize =
      framed ? static_cast<std::size_t>(header->messageSize()) : all.size();
  const std::size_t came = std::min(all.size(), replySize);
  const std::size_t payloadCame = came - wire::kHeaderSize;
  // A framed reply reports its framed size even when not all of it came.
  judgement.bytes = framed ? replySize : came;
  if (!framed) {
    problem("a length equal to the payload bytes that came",
            "length " + std::to_string(header->length) + ", beyond the " +
                std::to_string(wire::kMaxPayloadSize - 1) + " the format allows; " +
                plural(payloadCame, "payload byte", "payload bytes") + " came");
  } else if (payloadCame < header->length) {
    problem("a length equal to the payload bytes that came",
            "length " + std::to_string(header->length) + ", " +
                plural(payloadCame, "payload byte", "payload bytes") + " came, then " + then);
  }

  // The value, where the client reads one.
  if (expected.type == TALVO_MESSAGE_NONE) {
    // For NONE, only the set flag is checked.
    if (header->setFlag > 1) {
      problem("set flag 0 or 1, which the client reports as NONE",
              "set flag " + std::to_string(header->setFlag));
    }
  } else if (wire::carriesValue(expected.type) && header->type == expected.type) {
    // The value is judged only when the reply is of the expected type and that type carries a
    // value.
    if (header->length < wire::kValueSize) {
      problem("a value at offset 13, where the client reads it",
              "length " + std::to_string(header->length) +
                  ": no value; the client reads bytes of no reply there");
    } else if (came >= wire::kHeaderSize + wire::kValueSize) {
      const std::int32_t value = wire::readI32(&all[wire::kPayloadOffset]);
      judgement.value = value;
      if (!wire::valueInRange(expected.type, value)) {
        problem("a value of " + valueRangeText(expected.type) + ", as the client reports it",
                "value " + std::to_string(value));
      } else if (expected.value && value != *expected.value) {
        problem("value " + std::to_string(*expected.value), "value " + std::to_string(value));
      }
    }
  }

  // How the reply was cut into reads.
  std::vector<std::size_t> sizes;
  // Read sizes are counted only up to the reply's end, so a read that also holds bytes after the
  // reply is cut. For example, with 17 reply bytes and reads of 13 and 10, the sizes are 13 and 4.
  std::size_t counted = 0;
  for (const Read& read : seen.reads) {
    if (counted >= came) {
      break;
    }
    const std::size_t part = std::min(read.bytes.size(), came - counted);
    sizes.push_back(part);
    counted += part;
  }
  judgement.pieces = sizes.size();
  const bool wholeCame = framed && came == replySize;
  if (wholeCame) {
    judgement.whole = true;
    // The reply's time is the time of the read that held its last byte.
    judgement.wholeAtMs = seen.reads[sizes.size() - 1].atMs;
  }
  // An oversized reply is reported in place of the pieces problem.
  if (replySize > kClientReceiveSize) {
    problem("a reply of at most 512 bytes, which the client's buffer holds",
            plural(replySize, "byte", "bytes"));
  } else if (wholeCame && sizes.size() > 1) {
    problem("the whole reply in the first read, as the client reads it",
            piecesText(sizes) + "; the client would report the reply in pieces");
  }

  // What followed the reply.
  const std::size_t inReads = all.size() - came;
  // For an unframed reply no bytes count as unasked, since where it ends is unknown. Otherwise the
  // count is the bytes past the reply within the reads plus those counted during the grace wait.
  const std::size_t unasked = framed ? inReads + seen.unaskedBytes : 0;
  if (unasked > 0) {
    std::vector<std::uint8_t> start(all.begin() + static_cast<std::ptrdiff_t>(came), all.end());
    start.insert(start.end(), seen.unaskedStart.begin(), seen.unaskedStart.end());
    std::string shown = hexBytes(start);
    // " ..." is added when hexBytes did not already cut the bytes, but more unasked bytes were
    // counted than were kept.
    if (start.size() <= kShownBytes && unasked > start.size()) {
      shown += " ...";
    }
    problem("nothing after the reply", plural(unasked, "unasked byte", "unasked bytes") +
                                           " followed (" + shown +
                                           "); the client would take them for the next reply");
  }
  // An end of the connection is blamed on the server only after a whole reply came.
  if (wholeCame && seen.endedAfter) {
    problem("the connection open after the reply",
            endingText(*seen.endedAfter, seen.error, expected.timeoutMs));
  }
  // A later exchange on this connection reads from a reply's first byte only when this reply came
  // whole, nothing followed it and the connection stayed open.
  judgement.inStep = wholeCame && unasked == 0 && !seen.endedAfter;
  return judgement;
}

}  // namespace checker
