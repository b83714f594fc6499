#ifndef TALVO_CHECKER_REPORT_FILE_H_
#define TALVO_CHECKER_REPORT_FILE_H_

// The file the JUnit report goes to: made before the first check, so that a
// path that cannot be written is told at once, and written at the end.
// Neither waits for ever on a reader: a FIFO that nobody opens, or one whose
// reader stops reading, is given up after the time-out.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace checker {

// The report's file could not be made or written; the text says why.
class ReportFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ReportFile {
 public:
  // Creates or truncates `path`; a FIFO is waited for a reader at most
  // `timeoutMs`. Throws ReportFileError.
  ReportFile(const std::string& path, int timeoutMs);
  ~ReportFile();  // closes the file if writeAndClose did not

  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Writes all of `text` and closes the file; a reader that takes nothing
  // for `timeoutMs` fails it. Throws ReportFileError.
  void writeAndClose(std::string_view text, int timeoutMs);

 private:
  struct Open;  // the open file, as each platform holds it
  std::unique_ptr<Open> open_;
};

}  // namespace checker

#endif  // TALVO_CHECKER_REPORT_FILE_H_
