// Windows side of report_file.h: a plain file; nothing there waits on a
// reader the way a FIFO does.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "checker/report_file.h"

namespace checker {

namespace {

std::string because(const std::string& path, int error) {
  return "cannot write the JUnit report '" + path + "': " + std::strerror(error);
}

}  // namespace

struct ReportFile::Open {
  std::string path;
  std::FILE* file = nullptr;
};

ReportFile::ReportFile(const std::string& path, int /*timeoutMs*/)
    : open_(std::make_unique<Open>()) {
  open_->path = path;
  open_->file = std::fopen(path.c_str(), "wb");
  if (open_->file == nullptr) {
    throw ReportFileError(because(path, errno));
  }
}

ReportFile::~ReportFile() {
  if (open_ && open_->file != nullptr) {
    std::fclose(open_->file);
  }
}

void ReportFile::writeAndClose(std::string_view text, int /*timeoutMs*/) {
  std::FILE* file = open_->file;
  open_->file = nullptr;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int writeError = errno;
  if (std::fclose(file) != 0 || !written) {
    throw ReportFileError(because(open_->path, written ? errno : writeError));
  }
}

}  // namespace checker
