// POSIX side of report_file.h: the file opened without blocking, so that a
// FIFO without a reader is seen at once and waited for within the time-out.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "checker/report_file.h"

namespace checker {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string because(const std::string& path, int error) {
  return "cannot write the JUnit report '" + path + "': " + std::strerror(error);
}

int msLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

struct ReportFile::Open {
  std::string path;
  int fd = -1;
};

ReportFile::ReportFile(const std::string& path, int timeoutMs) : open_(std::make_unique<Open>()) {
  open_->path = path;
  const SteadyClock::time_point deadline =
      SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    open_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (open_->fd >= 0) {
      return;
    }
    if (errno == EINTR) {
      continue;
    }
    // ENXIO: a FIFO that no process has open for reading yet.
    if (errno != ENXIO) {
      throw ReportFileError(because(path, errno));
    }
    if (SteadyClock::now() >= deadline) {
      throw ReportFileError("cannot write the JUnit report '" + path +
                            "': no reader opened it within " + std::to_string(timeoutMs) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ReportFile::~ReportFile() {
  if (open_ && open_->fd >= 0) {
    ::close(open_->fd);
  }
}

void ReportFile::writeAndClose(std::string_view text, int timeoutMs) {
  const std::string& path = open_->path;
  // The reader has timeoutMs from each write that got somewhere, and the
  // whole report as many times timeoutMs as it has pages of 4 KiB and one.
  const std::chrono::milliseconds step(timeoutMs);
  const std::chrono::milliseconds whole = step * static_cast<long long>(text.size() / 4096 + 1);
  const SteadyClock::time_point last = SteadyClock::now() + whole;
  SteadyClock::time_point deadline = SteadyClock::now() + step;
  while (!text.empty()) {
    const ssize_t wrote = ::write(open_->fd, text.data(), text.size());
    if (wrote >= 0) {
      text.remove_prefix(static_cast<std::size_t>(wrote));
      deadline = std::min(SteadyClock::now() + step, last);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw ReportFileError(because(path, errno));
    }
    // A FIFO whose reader is not keeping up.
    pollfd entry{open_->fd, POLLOUT, 0};
    if (::poll(&entry, 1, msLeft(deadline)) == 0) {
      throw ReportFileError(
          "cannot write the JUnit report '" + path + "': its reader " +
          (deadline == last ? "did not take it all within " + std::to_string(whole.count()) + " ms"
                            : "took nothing for " + std::to_string(timeoutMs) + " ms"));
    }
  }
  const int fd = open_->fd;
  open_->fd = -1;
  if (::close(fd) != 0) {
    throw ReportFileError(because(path, errno));
  }
}

}  // namespace checker
