/*
 * Checks that change the device's state through the server and put it back. They read the four
 * state fields, write camera, lasers, interval and acquisition and ask each back, watch the image
 * and trigger counts rise while acquisition runs, and restore the state found at the start.
 * readStateAtStart must run before any change, because it fails once the link reports one;
 * writeInterval needs the context.initial it fills, and writeRestore uses it. Each write is a list
 * of steps on the shared connection that stops at the first reply not as expected.
 */
#include "checker/write_checks.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "checker/check_text.h"
#include "protocol/message_table.h"
#include "protocol/message_type.h"

namespace checker {

namespace {

using Step = ServerLink::Step;

// The counts are watched for one interval and a margin of the time-out, so
// that a trigger is due within the watch whatever the phase, asked a tenth
// of the interval apart within these bounds; a longer interval than the
// last is not watched.
constexpr int kLeastCountPauseMs = 10;
// With the clamp below, an interval of 50 ms is asked every 10 ms, 400 ms every 40 ms, and 5000 ms
// every 100 ms.
constexpr int kMostCountPauseMs = 100;
// A longer interval is skipped, because its watch would last the interval plus the time-out.
constexpr std::int32_t kLongestWatchedIntervalMs = 600000;

// A two-state type's state in the words of a summing up: "lasers on".
std::string summed(std::uint16_t type, std::int32_t value) {
  // Any nonzero value takes the "on" words. The type must have a row in the message table, because
  // its entry is used directly.
  const wire::StateWords& words = wire::findMessageType(type)->summed;
  return std::string(value != 0 ? words.on : words.off);
}

std::string stateText(const DeviceState& state) {
  return summed(TALVO_MESSAGE_CONNECT, state.connected) + ", " +
         summed(TALVO_MESSAGE_ACQUISITION, state.acquiring) + ", " +
         summed(TALVO_MESSAGE_LASERPOWER, state.lasers) + ", interval " +
         std::to_string(state.interval) + " ms";
}

// Compares the same four fields that stateText shows.
bool sameState(const DeviceState& a, const DeviceState& b) {
  return a.connected == b.connected && a.acquiring == b.acquiring && a.lasers == b.lasers &&
         a.interval == b.interval;
}

std::optional<DeviceState> readState(ServerLink& link, std::string& why) {
  DeviceState state;
  // Each type paired with the field its reply fills, asked in this order on the shared connection.
  const std::pair<std::uint16_t, std::int32_t*> fields[] = {
      {TALVO_MESSAGE_CONNECT, &state.connected},
      {TALVO_MESSAGE_ACQUISITION, &state.acquiring},
      {TALVO_MESSAGE_LASERPOWER, &state.lasers},
      {TALVO_MESSAGE_INTERVAL, &state.interval},
  };
  for (const auto& [type, field] : fields) {
    const Judgement judgement = link.ask(type);
    // A reply without a value fails too, so every field is set from a reply that carried one. The
    // first failure ends the read, and why says which request failed.
    if (!judgement.ok() || !judgement.value) {
      why = requestText(type, std::nullopt) + ": " + problemsText(judgement);
      return std::nullopt;
    }
    *field = *judgement.value;
  }
  return state;
}

// The steps' outcome: passed with `done`, or failed with the first step's
// problem.
CheckResult stepsResult(CheckContext& context, const CheckInfo& check,
                        const std::vector<Step>& list, std::string done) {
  std::string why;
  if (!context.link.steps(list, why)) {
    return failed(check, why);
  }
  return passed(check, std::move(done));
}

}  // namespace

std::optional<CheckResult> readStateAtStart(CheckContext& context, const CheckInfo& check) {
  // Runs once: after a successful read, later calls do nothing.
  if (context.initial) {
    return std::nullopt;
  }
  // Once a request with the set flag 1 has gone out, the state read would no longer be the
  // starting one, so it is refused.
  if (context.link.changed()) {
    return failed(check, "the state found at the start was not read before the first change");
  }
  std::string why;
  context.initial = readState(context.link, why);
  if (!context.initial) {
    return failed(check, "the state found at the start could not be read (" + why + ")");
  }
  return std::nullopt;
}

std::optional<CheckResult> acquisitionRunning(CheckContext& context, const CheckInfo& check) {
  // Cleared first, so a skip or failure never leaves a "started" set by an earlier call.
  context.startedAcquisition = false;
  const Judgement running = context.link.ask(TALVO_MESSAGE_ACQUISITION);
  if (!running.ok()) {
    return failed(check, "ACQUISITION asked: " + problemsText(running));
  }
  if (running.value == 1) {
    return std::nullopt;
  }
  // Without --write this is a skip, not a failure, because starting acquisition changes the state.
  if (!context.options.write) {
    return skipped(check, "acquisition is not running (ACQUISITION answered " +
                              std::to_string(*running.value) + "); --write starts it for this");
  }
  std::string why;
  // The camera is connected before acquisition starts, and each reply must answer 1.
  if (!context.link.steps({{TALVO_MESSAGE_CONNECT, 1, 1}, {TALVO_MESSAGE_ACQUISITION, 1, 1}},
                          why)) {
    return failed(check, "acquisition started for this: " + why);
  }
  context.startedAcquisition = true;
  return std::nullopt;
}

CheckResult writeCamera(CheckContext& context, const CheckInfo& check) {
  // Set, then asked back with no value; both replies must be 1.
  return stepsResult(context, check,
                     {{TALVO_MESSAGE_CONNECT, 1, 1}, {TALVO_MESSAGE_CONNECT, std::nullopt, 1}},
                     "CONNECT 1 answered 1, and asked back 1");
}

CheckResult writeLasers(CheckContext& context, const CheckInfo& check) {
  // Both states are written and each is asked back, so the lasers end off.
  return stepsResult(
      context, check,
      {{TALVO_MESSAGE_LASERPOWER, 1, 1},
       {TALVO_MESSAGE_LASERPOWER, std::nullopt, 1},
       {TALVO_MESSAGE_LASERPOWER, 0, 0},
       {TALVO_MESSAGE_LASERPOWER, std::nullopt, 0}},
      "LASERPOWER 1 answered 1, asked back 1; LASERPOWER 0 answered 0, asked back 0");
}

CheckResult writeInterval(CheckContext& context, const CheckInfo& check) {
  // One that differs from the interval found, so that asking back tells.
  const std::int32_t interval = context.initial->interval == 1500 ? 2000 : 1500;
  const std::string value = std::to_string(interval);
  return stepsResult(context, check,
                     {{TALVO_MESSAGE_INTERVAL, interval, interval},
                      {TALVO_MESSAGE_INTERVAL, std::nullopt, interval}},
                     "INTERVAL " + value + " answered " + value + ", and asked back " + value);
}

CheckResult countsMonotonic(CheckContext& context, const CheckInfo& check) {
  ServerLink& link = context.link;
  Clock& clock = link.clock();
  const int timeoutMs = context.options.timeoutMs;
  const std::string startedHere = context.startedAcquisition ? " (started for this)" : "";
  // The interval is read now and not taken from the starting state, so an earlier write of it
  // counts.
  const Judgement period = link.ask(TALVO_MESSAGE_INTERVAL);
  if (!period.ok()) {
    return failed(check, "INTERVAL asked: " + problemsText(period));
  }
  const std::int32_t interval = *period.value;
  if (interval > kLongestWatchedIntervalMs) {
    return skipped(check, "the interval, " + std::to_string(interval) +
                              " ms, is longer than the checker watches (" +
                              std::to_string(kLongestWatchedIntervalMs) + " ms)");
  }
  // For example, an interval of 1000 ms and a time-out of 500 ms give a watch of 1500 ms.
  const int watchMs = interval + timeoutMs;
  const std::string watch = std::to_string(watchMs) + " ms (one interval of " +
                            std::to_string(interval) + " ms and the time-out of " +
                            std::to_string(timeoutMs) + " ms)";
  const auto pause =
      std::chrono::milliseconds(std::clamp(interval / 10, kLeastCountPauseMs, kMostCountPauseMs));

  const std::uint16_t types[2] = {TALVO_MESSAGE_IMAGECOUNT, TALVO_MESSAGE_TRIGGERCOUNT};
  const char* names[2] = {"image count", "trigger count"};
  const char* articles[2] = {"an ", "a "};
  // first holds each count at the first sample and last at the latest. asks counts samples in
  // which both counts answered.
  std::int32_t first[2] = {0, 0};
  std::int32_t last[2] = {0, 0};
  Clock::TimePoint watchStart;
  int asks = 0;
  // Both counts once; the text of a failure when a reply is not as the
  // client needs it or a count went down.
  const auto sample = [&]() -> std::optional<std::string> {
    for (int i = 0; i < 2; ++i) {
      const Judgement count = link.ask(types[i]);
      if (!count.ok()) {
        return requestText(types[i], std::nullopt) + ": " + problemsText(count);
      }
      // The first sample only records values; comparisons start with the second.
      if (asks == 0) {
        first[i] = *count.value;
      } else if (*count.value < last[i]) {
        // Time into the watch. A drop can only be found from the second sample on, and watchStart
        // is set after the first.
        const auto into =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - watchStart);
        return articles[i] + std::string(names[i]) +
               " that does not go down while acquisition runs: it went from " +
               std::to_string(last[i]) + " to " + std::to_string(*count.value) + ", " +
               std::to_string(into.count()) + " ms into the watch";
      }
      last[i] = *count.value;
    }
    ++asks;
    return std::nullopt;
  };
  if (const auto problem = sample()) {
    return failed(check, *problem);
  }
  // Watched from the first counts' reply, with one more ask once the watch
  // is over: the last counts were taken at least a whole watch after the
  // first.
  watchStart = clock.now();
  const Clock::TimePoint watchEnd = watchStart + std::chrono::milliseconds(watchMs);
  // Both counts must rise above their first values; one rising alone does not end the watch.
  const auto advanced = [&] { return last[0] > first[0] && last[1] > first[1]; };
  // Ends once both have risen, or after the sample taken when the watch end is reached, so the
  // last counts are taken at or after watchEnd.
  for (bool over = false; !over && !advanced();) {
    // Sleeps one pause but never past watchEnd. With a 1500 ms watch and a 100 ms pause, the last
    // sleep is cut short to land on the end.
    clock.sleepUntil(std::min(clock.now() + pause, watchEnd));
    over = clock.now() >= watchEnd;
    if (const auto problem = sample()) {
      return failed(check, *problem);
    }
  }
  const long long watchedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - watchStart).count();

  // Asked after the watch to tell a device that stopped apart from counts that stood still.
  const Judgement still = link.ask(TALVO_MESSAGE_ACQUISITION);
  if (!still.ok()) {
    return failed(check, "ACQUISITION asked after the counts: " + problemsText(still));
  }
  const std::string counts = "image count " + std::to_string(first[0]) + " to " +
                             std::to_string(last[0]) + ", trigger count " +
                             std::to_string(first[1]) + " to " + std::to_string(last[1]);
  const std::string asked = std::to_string(asks) + " asks";
  // A rise passes even if acquisition stopped afterwards.
  if (advanced()) {
    return passed(check, counts + " within " + std::to_string(watchedMs) +
                             " ms of a watch of up to " + watch + ", " + asked +
                             ", while acquisition ran" + startedHere);
  }
  // If acquisition stopped during the watch, counts that did not rise are a skip rather than a
  // failure.
  if (still.value != 1) {
    return skipped(check, counts + " over " + std::to_string(watchedMs) + " ms (" + asked +
                              "), but acquisition stopped meanwhile (ACQUISITION answered " +
                              std::to_string(*still.value) + ")");
  }
  std::string stood;
  // Names each count that did not rise; if only one stood still, only that one is named.
  for (int i = 0; i < 2; ++i) {
    if (last[i] <= first[i]) {
      stood += std::string(stood.empty() ? "the " : " and the ") + names[i] + " stood at " +
               std::to_string(last[i]);
    }
  }
  return failed(check, "image and trigger counts that advance while acquisition runs" +
                           startedHere + ": " + stood + " for " + watch + ", " + asked +
                           "; acquisition running throughout");
}

CheckResult writeAcquisition(CheckContext& context, const CheckInfo& check) {
  // The camera is connected first so that acquisition can be set, and it stays connected
  // afterwards.
  return stepsResult(context, check,
                     {{TALVO_MESSAGE_CONNECT, 1, 1},
                      {TALVO_MESSAGE_ACQUISITION, 1, 1},
                      {TALVO_MESSAGE_ACQUISITION, std::nullopt, 1},
                      {TALVO_MESSAGE_ACQUISITION, 0, 0},
                      {TALVO_MESSAGE_ACQUISITION, std::nullopt, 0}},
                     "with the camera connected, ACQUISITION 1 answered 1, asked back 1; "
                     "ACQUISITION 0 answered 0, asked back 0");
}

CheckResult writeRestore(CheckContext& context, const CheckInfo& check) {
  ServerLink& link = context.link;
  // No starting state and no change, so there is nothing to put back.
  if (!context.initial && !link.changed()) {
    return passed(check, "nothing to restore: no request changed the state");
  }
  if (!context.initial) {
    // A change went out but the starting state is missing, so there is nothing to restore it to.
    return failed(check, "the state found at the start, to restore: it could not be read");
  }
  const DeviceState& start = *context.initial;
  const std::string found = stateText(start);
  std::string why;
  // The present state decides which puts are needed, so fields already as found are not written.
  const std::optional<DeviceState> now = readState(link, why);
  if (!now) {
    return failed(check, "the state found at the start restored (" + found +
                             "): could not be restored, the state now could not be read (" + why +
                             ")");
  }
  // Each change is tried in turn, so that as much as can be is put back.
  std::vector<std::string> done;
  std::string stepErrors;
  // Each put is one step whose reply must echo the value set. A failure's text is collected and
  // the next put still runs.
  const auto put = [&](Step step, std::string what) {
    std::string error;
    if (link.steps({step}, error)) {
      done.push_back(std::move(what));
    } else {
      stepErrors += (stepErrors.empty() ? "" : "; ") + error;
    }
  };
  if (now->interval != start.interval) {
    put({TALVO_MESSAGE_INTERVAL, start.interval, start.interval},
        "interval " + std::to_string(start.interval) + " ms");
  }
  if (now->lasers != start.lasers) {
    put({TALVO_MESSAGE_LASERPOWER, start.lasers, start.lasers},
        summed(TALVO_MESSAGE_LASERPOWER, start.lasers));
  }
  // Order matters. To end disconnected, acquisition is stopped before the camera is disconnected.
  // To end connected, the camera is connected before acquisition is set.
  if (start.connected == 0) {
    if (now->acquiring != 0) {
      put({TALVO_MESSAGE_ACQUISITION, 0, 0}, summed(TALVO_MESSAGE_ACQUISITION, 0));
    }
    if (now->connected != 0) {
      put({TALVO_MESSAGE_CONNECT, 0, 0}, summed(TALVO_MESSAGE_CONNECT, 0));
    }
  } else {
    if (now->connected == 0) {
      put({TALVO_MESSAGE_CONNECT, 1, 1}, summed(TALVO_MESSAGE_CONNECT, 1));
    }
    if (now->acquiring != start.acquiring) {
      put({TALVO_MESSAGE_ACQUISITION, start.acquiring, start.acquiring},
          start.acquiring ? "acquisition running again (its counts began again from 0)"
                          : summed(TALVO_MESSAGE_ACQUISITION, 0));
    }
  }
  // Success is judged by reading back all four fields, not by the puts' replies; step errors only
  // add detail.
  const std::optional<DeviceState> after = readState(link, why);
  if (!after || !sameState(*after, start)) {
    const std::string seen = after ? stateText(*after) : "could not be read (" + why + ")";
    return failed(check, "the state found at the start restored (" + found +
                             "): could not be restored, asked back: " + seen +
                             (stepErrors.empty() ? "" : " (" + stepErrors + ")"));
  }
  std::string restored;
  for (const std::string& item : done) {
    restored += (restored.empty() ? "" : ", ") + item;
  }
  // If no put was needed and the state matches, the text says there was nothing to restore.
  return passed(check, (done.empty() ? "nothing to restore" : "restored " + restored) +
                           "; asked back, the state is as found at the start: " + found);
}

}  // namespace checker
