#ifndef TALVO_SIMULATOR_TRAFFIC_QUEUED_LINE_WRITER_H_
#define TALVO_SIMULATOR_TRAFFIC_QUEUED_LINE_WRITER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "simulator/traffic/traffic_log.h"

namespace sim {

// Writes lines on a thread of its own, so that whoever hands them over never
// waits for the reader of the output: standard output, read through a pipe
// by someone who may stop reading. Lines wait in a queue of at most
// `maxQueuedBytes`; a line that does not fit is dropped and counted. Once the
// reader has caught up (every queued line written), the next line is
// preceded by dropNotice(N), N the lines dropped since the last notice.
class QueuedLineWriter : public LineSink {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 1 << 20;

  // Writes one line; may block as long as its reader takes. `flush`: no
  // other line waits, so what is buffered should go out now.
  using Output = std::function<void(std::string_view line, bool flush)>;

  explicit QueuedLineWriter(Output output, std::size_t maxQueuedBytes = kMaxQueuedBytes);
  // Closes with no time to wait.
  ~QueuedLineWriter() override;

  QueuedLineWriter(const QueuedLineWriter&) = delete;
  QueuedLineWriter& operator=(const QueuedLineWriter&) = delete;

  // Queues `line`, or drops it: never waits for the output.
  void write(std::string_view line) override;

  // Takes no more lines, queues the notice of lines dropped since the last
  // one, if any, and waits at most `wait` for the queue to be written.
  // Returns the number of lines that were not (0: all were, and the thread
  // has ended); their thread is then left to end with the process, still
  // waiting for the output.
  std::size_t close(std::chrono::milliseconds wait);

  // What the queue holds now, in bytes of text.
  std::size_t queuedBytes() const;
  // The lines dropped so far.
  std::uint64_t dropped() const;

  // "talvoW6Sim: N log lines dropped: standard output was not read fast enough"
  static std::string dropNotice(std::uint64_t count);

 private:
  struct State;

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_TRAFFIC_QUEUED_LINE_WRITER_H_
