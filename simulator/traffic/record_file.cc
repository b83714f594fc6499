#include "simulator/traffic/record_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

RecordFile::RecordFile(const std::string& path, std::ostream& errors, std::size_t warnAt)
    : path_(path), errors_(errors), warnAt_(warnAt) {
  ignoreFileSizeLimitSignal();
  // Text mode, as the log on standard output: the platform's line ends.
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    throw std::runtime_error(std::strerror(errno));
  }
  // Each line goes to the file as it is written, not when a buffer fills.
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

RecordFile::~RecordFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

void RecordFile::write(std::string_view line) {
  if (file_ == nullptr) {
    return;
  }
  if (!pending_.empty()) {
    const std::string rest = std::move(pending_);
    pending_.clear();
    if (!put(rest)) {
      ++lost_;  // this line; the one cut short may still be finished
      ++lostInStreak_;
      return;
    }
  }
  if (!put(line)) {
    // Cut short or not written at all: finished by the next write that works.
    if (pending_.size() == line.size()) {
      pending_.clear();
      ++lost_;
      ++lostInStreak_;
    }
    return;
  }
  if (failing_) {
    failing_ = false;
    errors_ << "talvoW6Sim: recording to '" << path_ << "' again; " << lostInStreak_
            << (lostInStreak_ == 1 ? " line" : " lines") << " not recorded meanwhile" << std::endl;
    lostInStreak_ = 0;
  }
  if (!warned_ && written_ > warnAt_) {
    warned_ = true;
    errors_ << "talvoW6Sim: warning: '" << path_ << "' has passed " << warnAt_
            << " bytes, more than --replay reads; recording goes on" << std::endl;
  }
}

bool RecordFile::put(std::string_view text) {
  std::clearerr(file_);
  errno = 0;
  const std::size_t put = std::fwrite(text.data(), 1, text.size(), file_);
  written_ += put;
  if (put == text.size()) {
    return true;
  }
  pending_.assign(text.substr(put));
  failed();
  return false;
}

void RecordFile::failed() {
  if (failing_) {
    return;
  }
  failing_ = true;
  const int error = errno;
  errors_ << "talvoW6Sim: cannot record to '" << path_
          << "': " << (error != 0 ? std::strerror(error) : "write failed")
          << "; trying again with each line" << std::endl;
}

std::uint64_t RecordFile::finish() {
  if (file_ == nullptr) {
    return lost_;
  }
  if (!pending_.empty()) {
    const std::string rest = std::move(pending_);
    pending_.clear();
    if (!put(rest)) {
      ++lost_;  // the last line stays cut short
      pending_.clear();
    }
  }
  std::fclose(file_);
  file_ = nullptr;
  if (lost_ > 0) {
    errors_ << "talvoW6Sim: " << lost_ << (lost_ == 1 ? " line" : " lines")
            << " of the traffic log not recorded to '" << path_ << "'" << std::endl;
  }
  return lost_;
}

}  // namespace sim
