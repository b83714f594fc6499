#ifndef TALVO_SIMULATOR_REPLAY_REPLAY_TABLE_H_
#define TALVO_SIMULATOR_REPLAY_REPLAY_TABLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/replay/recording.h"

namespace sim {

// Answers requests from a recording, for every connection of the simulator
// alike. A request whose bytes equal a recorded request gets the replies of
// its next occurrence not yet used, in recording order; once all are used,
// the last one repeats. So a client that polls a count walks through the
// recorded values and then stays at the last.
class ReplayTable {
 public:
  // The longest a replayed reply waits, as the delay fault.
  static constexpr std::chrono::milliseconds kMaxDelay{600'000};

  using Reply = PackedRecording::Reply;

  // The replies of one recorded exchange, in order: a view into the table.
  class Replies {
   public:
    class iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = Reply;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = Reply;

      iterator() = default;
      Reply operator*() const { return recording_->reply(exchange_, i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) {
        iterator before = *this;
        ++i_;
        return before;
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

     private:
      friend class Replies;
      iterator(const PackedRecording* recording, std::size_t exchange, std::size_t i)
          : recording_(recording), exchange_(exchange), i_(i) {}
      const PackedRecording* recording_ = nullptr;
      std::size_t exchange_ = 0;
      std::size_t i_ = 0;
    };

    Replies() = default;  // none
    Replies(const PackedRecording& recording, std::size_t exchange)
        : recording_(&recording), exchange_(exchange) {}

    std::size_t size() const { return recording_ ? recording_->replyCount(exchange_) : 0; }
    bool empty() const { return size() == 0; }
    Reply operator[](std::size_t i) const { return recording_->reply(exchange_, i); }
    Reply front() const { return (*this)[0]; }
    iterator begin() const { return {recording_, exchange_, 0}; }
    iterator end() const { return {recording_, exchange_, size()}; }

   private:
    const PackedRecording* recording_ = nullptr;
    std::size_t exchange_ = 0;
  };

  // With `timing`, each reply keeps its recorded delay after its request (at
  // most kMaxDelay); without, every delay is zero.
  ReplayTable(PackedRecording recording, bool timing);
  ReplayTable(const Recording& recording, bool timing)
      : ReplayTable(PackedRecording(recording), timing) {}

  // The replies to `request`, in order, each with its delay after the
  // request; empty when the server did not answer it. nullopt when it was
  // never recorded: a miss. The replies stay valid as long as the table.
  std::optional<Replies> answer(std::span<const std::uint8_t> request);

  // The memory the table takes.
  std::size_t memoryBytes() const;

  // How many requests answer() found in the recording, and how many it
  // did not.
  std::uint64_t matched() const { return matched_; }
  std::uint64_t missed() const { return missed_; }

 private:
  // The occurrences of one request: positions [first, first + count) of
  // byRequest_.
  struct Occurrences {
    std::uint32_t first;
    std::uint32_t count;
    std::uint32_t next;  // the one to use next; the last stays
  };

  PackedRecording recording_;
  std::vector<std::uint32_t> byRequest_;  // exchanges by request bytes, then in order
  std::vector<Occurrences> requests_;     // one per distinct request, in byRequest_'s order
  std::uint64_t matched_ = 0;
  std::uint64_t missed_ = 0;
};

// Why a connection is closed on a miss, naming the request in words: for
// the traffic log's close line and the line on standard error.
std::string replayMissReason(std::span<const std::uint8_t> request);

}  // namespace sim

#endif  // TALVO_SIMULATOR_REPLAY_REPLAY_TABLE_H_
