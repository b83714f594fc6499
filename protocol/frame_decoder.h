#ifndef TALVO_PROTOCOL_FRAME_DECODER_H_
#define TALVO_PROTOCOL_FRAME_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/wire_header.h"

namespace wire {

// One complete message as received: its header and payload bytes.
class Frame {
 public:
  const Header& header() const { return header_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::span<const std::uint8_t> payload() const;

 private:
  friend class FrameDecoder;
  Frame(const Header& header, std::vector<std::uint8_t> bytes)
      : header_(header), bytes_(std::move(bytes)) {}

  Header header_;
  std::vector<std::uint8_t> bytes_;
};

// Cuts a byte stream into messages: a 13-byte header, then as many payload
// bytes as its `length` field says. Bytes may come in pieces of any size, and
// one piece may hold several messages. A wrong magic number, or a length of
// 1400 or more, loses the framing: the decoder then returns no more messages
// for good, and hands what it holds over unframed, so that a caller that
// relays the stream loses nothing.
//
// While framing, it holds at most one incomplete message besides what the
// last append brought; once the framing is lost, it holds whatever is
// appended until takeUnframed() takes it.
class FrameDecoder {
 public:
  // Bytes that follow those appended before. Once the framing is lost they
  // are kept for takeUnframed().
  void append(std::span<const std::uint8_t> bytes);

  // The next complete message, or nullopt when more bytes are needed or the
  // framing is lost.
  std::optional<Frame> next();

  bool failed() const { return !error_.empty(); }
  // Why the framing was lost ("bad magic number 0x0118"); empty if it was not.
  const std::string& error() const { return error_; }
  // Bytes received and not yet returned as a message.
  std::size_t buffered() const { return buffer_.size() - start_; }

  // Every byte received and not returned as a message, in order, from the
  // header that lost the framing (or the incomplete message, if it was not
  // lost) to the last byte appended; the decoder holds none afterwards.
  // Meant for a lost framing, or for the end of the stream: taken while the
  // framing holds, the message being received is dropped and the next byte
  // appended starts a new one.
  std::vector<std::uint8_t> takeUnframed();

 private:
  // Checks the header fields that have arrived so far.
  void checkHeader();

  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first byte of the message being received
  std::string error_;
};

}  // namespace wire

#endif  // TALVO_PROTOCOL_FRAME_DECODER_H_
