/*
 * Hands lines to a background thread that passes them to the output callback, so a caller of write
 * never waits on the output itself. The writer and the thread share one State through a shared
 * pointer, and all of its fields are guarded by its mutex. A line that would push the queued bytes
 * past the bound is dropped and counted instead. Once the queue has fully drained, a notice with
 * that count is queued ahead of the next line. close stops taking lines and waits a bounded time
 * for the thread to finish.
 */
#include "simulator/traffic/queued_line_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace sim {

// Shared by the writer and its thread, which may outlive it.
struct QueuedLineWriter::State {
  Output output;
  std::size_t maxQueuedBytes;

  mutable std::mutex mutex;
  std::condition_variable changed;  // a line queued, the writer closing, or the thread done
  std::deque<std::string> queue;
  std::size_t queuedBytes = 0;
  bool writing = false;  // the thread is writing a line it took off the queue
  std::uint64_t droppedSinceNotice = 0;
  std::uint64_t dropped = 0;
  bool closing = false;
  bool done = false;

  void push(std::string line) {
    queuedBytes += line.size();
    queue.push_back(std::move(line));
    changed.notify_all();
  }

  void drop() {
    ++droppedSinceNotice;
    ++dropped;
  }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      // When closing, the loop goes on until the queue is empty, so lines queued before close are
      // still written.
      changed.wait(lock, [this] { return !queue.empty() || closing; });
      if (queue.empty()) {
        break;
      }
      const std::string line = std::move(queue.front());
      queue.pop_front();
      queuedBytes -= line.size();
      writing = true;
      // Flush is asked for only on the last queued line, so a burst of lines is flushed once.
      const bool flush = queue.empty();
      // The output runs unlocked so write is not blocked while a line is being written.
      lock.unlock();
      output(line, flush);
      lock.lock();
      writing = false;
    }
    done = true;
    changed.notify_all();
  }
};

QueuedLineWriter::QueuedLineWriter(Output output, std::size_t maxQueuedBytes)
    : state_(std::make_shared<State>()) {
  state_->output = std::move(output);
  state_->maxQueuedBytes = maxQueuedBytes;
  thread_ = std::thread([state = state_] { state->run(); });
}

QueuedLineWriter::~QueuedLineWriter() {
  close(std::chrono::milliseconds::zero());
}

void QueuedLineWriter::write(std::string_view line) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.closing) {
    return;
  }
  if (s.droppedSinceNotice > 0) {
    // Dropping goes on until the thread is idle with nothing queued. For example, with 90 of 100
    // bytes queued, later lines keep being dropped until all 90 are written.
    if (!s.queue.empty() || s.writing) {
      s.drop();  // not caught up yet
      return;
    }
    // The notice is queued without checking the byte bound.
    s.push(dropNotice(s.droppedSinceNotice));
    s.droppedSinceNotice = 0;
  }
  if (s.queuedBytes + line.size() > s.maxQueuedBytes) {
    s.drop();
    return;
  }
  s.push(std::string(line));
}

std::size_t QueuedLineWriter::close(std::chrono::milliseconds wait) {
  // Once joined or detached, a later close, including the destructor's, returns 0.
  if (!thread_.joinable()) {
    return 0;
  }
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.closing) {
    s.closing = true;
    if (s.droppedSinceNotice > 0) {
      s.push(dropNotice(s.droppedSinceNotice));
      s.droppedSinceNotice = 0;
    }
    s.changed.notify_all();
  }
  s.changed.wait_for(lock, wait, [&s] { return s.done; });
  const std::size_t left = s.queue.size() + (s.writing ? 1 : 0);
  const bool done = s.done;
  lock.unlock();
  if (done) {
    thread_.join();
  } else {
    // A detached thread holds its own reference to State and finishes writing after the writer is
    // gone.
    thread_.detach();
  }
  return left;
}

std::size_t QueuedLineWriter::queuedBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->queuedBytes;
}

std::uint64_t QueuedLineWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

std::string QueuedLineWriter::dropNotice(std::uint64_t count) {
  return "talvoW6Sim: " + std::to_string(count) + " log " + (count == 1 ? "line" : "lines") +
         " dropped: standard output was not read fast enough\n";
}

}  // namespace sim
