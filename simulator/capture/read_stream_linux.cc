// A stdio stream over a ByteSource, through glibc's cookie streams.

#include <cstdio>

#include "simulator/capture/read_stream.h"

namespace sim {

namespace {

// Passes stdio's buffer to the source; a return of 0 is taken by stdio as end of file.
ssize_t readCookie(void* cookie, char* buffer, std::size_t size) {
  return static_cast<ssize_t>(static_cast<ByteSource*>(cookie)->read(
      std::span(reinterpret_cast<std::uint8_t*>(buffer), size)));
}

int closeCookie(void* cookie) {
  delete static_cast<ByteSource*>(cookie);
  return 0;
}

}  // namespace

std::FILE* openReadStream(std::unique_ptr<ByteSource> source) {
  // No write or seek functions, so the stream is read-only; fclose runs closeCookie, which deletes
  // the source.
  const cookie_io_functions_t functions{readCookie, nullptr, nullptr, closeCookie};
  std::FILE* file = fopencookie(source.get(), "rb", functions);
  if (file == nullptr) {
    return nullptr;
  }
  // Ownership is given up only once fopencookie succeeds, so on failure the unique_ptr still
  // deletes the source.
  source.release();
  return file;
}

std::size_t unreadBytes(std::FILE* stream) {
  // The bytes stdio has buffered but not yet handed to the reader.
  return static_cast<std::size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
}

}  // namespace sim
