#ifndef TALVO_FUZZ_FUZZ_SUPPORT_H_
#define TALVO_FUZZ_FUZZ_SUPPORT_H_

// What the fuzz targets share.

#include <cstdio>

namespace fuzz {

// Stops the run where a property the target checks does not hold: libFuzzer
// reports the input as a crash, and the replay test fails.
inline void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

// For a target whose code prints what it does: standard output goes nowhere,
// as nobody reads it and writing it costs time. False when that fails.
inline bool silenceStandardOutput() {
  return std::freopen("/dev/null", "w", stdout) != nullptr;
}

}  // namespace fuzz

#endif  // TALVO_FUZZ_FUZZ_SUPPORT_H_
