#ifndef TALVO_SIMULATOR_FAULTS_FAULTS_H_
#define TALVO_SIMULATOR_FAULTS_FAULTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// One fault as --fault and the control port's `fault add` take it:
// NAME[=VALUE][,on=TYPE][,nth=N][,p=P]. Without qualifiers a fault acts on
// every request (or every connection).
struct Fault {
  enum class Kind {
    Close,      // close: close right after accept
    Reset,      // reset: abortive close when a matching request arrives
    Silent,     // silent: read a matching request, never handle nor answer it
    Garbage,    // garbage: the reply carries the magic bytes swapped
    Split,      // split[=MS]: the reply goes out in two pieces MS apart
    Delay,      // delay=MS[~J]: the reply waits MS (drawn from MS-J to MS+J)
    Truncate,   // truncate=N: only the reply's first N bytes are ever sent
    DropAfter,  // drop-after=N: close after N replies
  };

  static constexpr std::chrono::milliseconds kDefaultSplitGap{5};
  static constexpr std::int64_t kMaxMilliseconds = 600'000;
  static constexpr std::uint64_t kMaxTruncate = 65'535;

  Kind kind = Kind::Close;
  std::chrono::milliseconds ms{0};      // split: the gap; delay: the centre
  std::chrono::milliseconds jitter{0};  // delay: the most it differs from `ms`
  std::uint64_t count = 0;              // drop-after: replies; truncate: bytes

  std::optional<std::uint16_t> onType{};  // on=TYPE: only requests of this type
  std::optional<std::uint64_t> nth{};     // nth=N: only the N-th match per connection
  std::optional<double> probability{};    // p=P: each match with this probability

  // close and drop-after are about the connection, not one message: they
  // take only `p`, which is drawn once per connection.
  bool aboutConnection() const { return kind == Kind::Close || kind == Kind::DropAfter; }

  // The fault as --fault takes it, in canonical form:
  // "delay=100~20,on=IMAGECOUNT,nth=2,p=0.5".
  std::string text() const;

  friend bool operator==(const Fault&, const Fault&) = default;
};

// Parses one fault. Throws std::invalid_argument, saying why, for an unknown
// name or qualifier, a missing, unexpected or out-of-range value, a repeated
// qualifier, or a qualifier the fault does not take.
Fault parseFault(std::string_view text);

// The faults in force, each with an id that is never reused, and the one
// random generator every `p` and delay jitter is drawn from. Connections
// refer to this list rather than copy it, so a change acts on open
// connections at once. Of several faults of one kind that act on a request,
// the most recently added one wins (so a later `delay` replaces an earlier
// one, as on the command line).
class FaultList {
 public:
  static constexpr std::size_t kMaxFaults = 64;

  struct Entry {
    std::uint64_t id;
    Fault fault;
  };

  explicit FaultList(std::uint64_t seed, const std::vector<Fault>& faults = {});

  // Adds a fault and returns its id; throws std::length_error when
  // kMaxFaults are in force already.
  std::uint64_t add(const Fault& fault);
  // False when no fault has this id.
  bool remove(std::uint64_t id);
  void clear();

  // Oldest first, so ids increase.
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Changes with every add, remove and clear.
  std::uint64_t generation() const { return generation_; }
  // The faults' texts, oldest first, separated by spaces.
  std::string describe() const;

  std::uint64_t seed() const { return seed_; }
  // True with probability `p` (0 to 1).
  bool chance(double p);
  // A whole number drawn evenly from `low` to `high`, both included.
  std::int64_t between(std::int64_t low, std::int64_t high);

 private:
  std::vector<Entry> entries_;
  std::uint64_t nextId_ = 1;
  std::uint64_t generation_ = 0;
  std::uint64_t seed_;
  std::mt19937_64 random_;
};

// A seed for a run without --seed.
std::uint64_t randomSeed();

}  // namespace sim

#endif  // TALVO_SIMULATOR_FAULTS_FAULTS_H_
