#include "protocol/frame_decoder.h"

#include <cstdio>
#include <utility>

namespace wire {

std::span<const std::uint8_t> Frame::payload() const {
  return std::span<const std::uint8_t>(bytes_).subspan(kHeaderSize);
}

void FrameDecoder::append(std::span<const std::uint8_t> bytes) {
  // Drop what earlier messages used before the buffer grows.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (!failed()) {
    checkHeader();
  }
}

std::vector<std::uint8_t> FrameDecoder::takeUnframed() {
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
  return std::exchange(buffer_, {});
}

std::optional<Frame> FrameDecoder::next() {
  if (failed()) {
    return std::nullopt;
  }
  const auto held = std::span<const std::uint8_t>(buffer_).subspan(start_);
  const std::optional<Header> header = Header::parse(held);
  // checkHeader() has refused lengths of kMaxPayloadSize or more.
  if (!header || held.size() < header->messageSize()) {
    return std::nullopt;
  }
  const auto message = held.first(static_cast<std::size_t>(header->messageSize()));
  Frame frame(*header, std::vector<std::uint8_t>(message.begin(), message.end()));
  start_ += message.size();
  checkHeader();
  return frame;
}

void FrameDecoder::checkHeader() {
  const auto held = std::span<const std::uint8_t>(buffer_).subspan(start_);
  // The magic number is checked as soon as its two bytes are here, so a peer
  // that sends a few wrong bytes is not left waiting for a full header.
  if (const std::optional<std::uint16_t> magic = peekMagic(held); magic && *magic != kMagic) {
    char text[40];
    std::snprintf(text, sizeof text, "bad magic number 0x%04x", *magic);
    error_ = text;
    return;
  }
  if (const std::optional<Header> header = Header::parse(held); header && !header->lengthOk()) {
    error_ = "payload length " + std::to_string(header->length) + " too large";
  }
}

}  // namespace wire
