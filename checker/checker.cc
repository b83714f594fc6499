#include "checker/checker.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "net/name_lookup.h"
#include "protocol/message_type.h"
#include "protocol/wire_format.h"

namespace checker {

namespace {

using Clock = std::chrono::steady_clock;

// An unnamed type the client never sends.
constexpr std::uint16_t kUnknownType = 7;
// The counts are watched for one interval and a margin of the time-out, so
// that a trigger is due within the watch whatever the phase, asked a tenth
// of the interval apart within these bounds; a longer interval than the
// last is not watched.
constexpr int kLeastCountPauseMs = 10;
constexpr int kMostCountPauseMs = 100;
constexpr std::int32_t kLongestWatchedIntervalMs = 600000;

std::string ms(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f ms", value);
  return text;
}

std::string problemsText(const Judgement& judgement) {
  std::string text;
  for (const Problem& p : judgement.problems) {
    text += (text.empty() ? "" : "; ") + p.expected + ": " + p.seen;
  }
  return text;
}

// "CONNECT 1", "CONNECT asked".
std::string requestText(std::uint16_t type, std::optional<std::int32_t> value) {
  std::string name = typeName(type);
  if (name.starts_with("TALVO_MESSAGE_")) {
    name.erase(0, 14);
  }
  return name + (value ? " " + std::to_string(*value) : " asked");
}

CheckResult passed(const CheckInfo& check, std::string text) {
  return {std::string(check.id), Outcome::Passed, std::move(text)};
}

CheckResult failed(const CheckInfo& check, std::string text) {
  return {std::string(check.id), Outcome::Failed, std::move(text)};
}

CheckResult skipped(const CheckInfo& check, std::string text) {
  return {std::string(check.id), Outcome::Skipped, std::move(text)};
}

// A request with a 4-byte payload and the set flag 0: whole, it only asks.
std::vector<std::uint8_t> askWithPayload(std::uint16_t type) {
  std::vector<std::uint8_t> bytes = requestBytes(type, 0);
  bytes[wire::kSetFlagOffset] = 0;
  return bytes;
}

// What the server did with a request a faulty client might send.
std::string serverDid(const Observation& seen, int timeoutMs) {
  std::size_t bytes = 0;
  std::vector<std::uint8_t> start;
  for (const Read& read : seen.reads) {
    bytes += read.bytes.size();
    start.insert(start.end(), read.bytes.begin(), read.bytes.end());
  }
  std::string text;
  if (bytes > 0) {
    text = "answered " + std::to_string(bytes) + " bytes (" + hexBytes(start) + ")";
  }
  std::string end;
  switch (seen.ending) {
    case Ending::Done:
      break;
    case Ending::TimedOut:
      end = bytes > 0 ? "" : "gave no answer within " + std::to_string(timeoutMs) + " ms";
      break;
    case Ending::Closed:
      end = "closed the connection";
      break;
    case Ending::Reset:
      end = "reset the connection";
      break;
    case Ending::Failed:
      end = "failed the connection (" + seen.error + ")";
      break;
  }
  if (!end.empty()) {
    text += (text.empty() ? "" : " and ") + end;
  }
  return text;
}

std::string stateText(std::int32_t connected, std::int32_t acquiring, std::int32_t lasers,
                      std::int32_t interval) {
  return std::string(connected ? "camera connected" : "camera not connected") +
         (acquiring ? ", acquisition running" : ", acquisition stopped") +
         (lasers ? ", lasers on" : ", lasers off") + ", interval " + std::to_string(interval) +
         " ms";
}

}  // namespace

Checker::Checker(Options options, std::function<void(const CheckResult&)> onResult)
    : options_(std::move(options)), onResult_(std::move(onResult)) {
  for (const auto type : {TALVO_MESSAGE_NONE, TALVO_MESSAGE_CONNECT, TALVO_MESSAGE_ACQUISITION,
                          TALVO_MESSAGE_LASERPOWER, TALVO_MESSAGE_INTERVAL,
                          TALVO_MESSAGE_IMAGECOUNT, TALVO_MESSAGE_TRIGGERCOUNT}) {
    run_.times.push_back({type, {}, 0});
  }
}

void Checker::report(CheckResult result) {
  onResult_(result);
  run_.results.push_back(std::move(result));
}

RunResult Checker::run() {
  // A write check also runs the restore, so that the state found at the
  // start is put back whatever else was chosen.
  if (options_.write && !options_.only.empty()) {
    for (const CheckInfo& check : allChecks()) {
      const bool changes = check.needs == Needs::Write || check.id == "counts-monotonic";
      if (changes && options_.selected(check.id)) {
        options_.only.emplace_back("write-restore");
        break;
      }
    }
  }
  // Connecting comes first whether or not its line is asked for: every
  // other check needs the server.
  const CheckInfo& connect = allChecks().front();
  const auto started = Clock::now();
  CheckResult connected = connectCheck(connect);
  connected.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (options_.selected(connect.id) || run_.noConnection) {
    report(connected);
  }
  for (const CheckInfo& check : allChecks()) {
    if (&check == &connect || !options_.selected(check.id)) {
      continue;
    }
    const auto start = Clock::now();
    CheckResult result = runCheck(check);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    report(std::move(result));
  }
  shared_.reset();
  return std::move(run_);
}

CheckResult Checker::runCheck(const CheckInfo& check) {
  if (run_.noConnection) {
    return skipped(check, "no connection to the server");
  }
  if (check.needs == Needs::Write && !options_.write) {
    return skipped(check, "changes the device's state: only with --write");
  }
  if (check.needs == Needs::Robustness && !options_.robustness) {
    return skipped(check, "sends what a faulty client might: only with --robustness");
  }
  if (check.type) {
    return replyRounds(check);
  }
  const std::string_view id = check.id;
  if (id == "two-connections") {
    return twoConnections(check);
  }
  if (id == "write-camera") {
    return writeCamera(check);
  }
  if (id == "write-lasers") {
    return writeLasers(check);
  }
  if (id == "write-interval") {
    return writeInterval(check);
  }
  if (id == "counts-monotonic") {
    return countsMonotonic(check);
  }
  if (id == "write-acquisition") {
    return writeAcquisition(check);
  }
  if (id == "write-restore") {
    return writeRestore(check);
  }
  return robustness(check);
}

Connection& Checker::shared() {
  if (!shared_) {
    shared_.emplace(Connection::open(addresses_, options_.timeoutMs));
  }
  return *shared_;
}

Judgement Checker::ask(std::uint16_t type, std::optional<std::int32_t> value,
                       std::optional<std::int32_t> expect, int graceMs) {
  Judgement judgement;
  try {
    Connection& connection = shared();
    if (value) {
      changed_ = true;
    }
    const Observation seen =
        connection.exchange(requestBytes(type, value), options_.timeoutMs, graceMs);
    judgement = judgeReply({type, expect, options_.timeoutMs}, seen);
  } catch (const ConnectFailed& e) {
    judgement.problems.push_back({"a new connection", e.what()});
  }
  if (!judgement.inStep) {
    shared_.reset();
  }
  return judgement;
}

bool Checker::steps(const std::vector<Step>& list, std::string& why) {
  for (const Step& step : list) {
    const Judgement judgement = ask(step.type, step.value, step.expect);
    if (!judgement.ok()) {
      why = requestText(step.type, step.value) + ": " + problemsText(judgement);
      return false;
    }
  }
  return true;
}

std::optional<Checker::DeviceState> Checker::readState(std::string& why) {
  DeviceState state;
  const std::pair<std::uint16_t, std::int32_t*> fields[] = {
      {TALVO_MESSAGE_CONNECT, &state.connected},
      {TALVO_MESSAGE_ACQUISITION, &state.acquiring},
      {TALVO_MESSAGE_LASERPOWER, &state.lasers},
      {TALVO_MESSAGE_INTERVAL, &state.interval},
  };
  for (const auto& [type, field] : fields) {
    const Judgement judgement = ask(type);
    if (!judgement.ok() || !judgement.value) {
      why = requestText(type, std::nullopt) + ": " + problemsText(judgement);
      return std::nullopt;
    }
    *field = *judgement.value;
  }
  return state;
}

bool Checker::stateFoundAtStart(std::string& why) {
  if (!initial_) {
    if (changed_) {
      why = "the state found at the start was not read before the first change";
      return false;
    }
    initial_ = readState(why);
    if (!initial_) {
      why = "the state found at the start could not be read (" + why + ")";
      return false;
    }
  }
  return true;
}

CheckResult Checker::connectCheck(const CheckInfo& check) {
  const std::string server = options_.host + ":" + options_.port;
  try {
    addresses_ = net::lookUpEndpoints(options_.host, options_.port);
  } catch (const net::SocketError& e) {
    run_.noConnection = e.what();
    return failed(check, "a connection to " + server + ": " + e.what());
  }
  try {
    Connection& connection = shared();
    return passed(check,
                  "connected to " + connection.peer().text() + " in " + ms(connection.connectMs()));
  } catch (const ConnectFailed& e) {
    run_.noConnection = "Unable to connect to server! (" + std::string(e.what()) + ")";
    return failed(check, "a connection to " + server + " within " +
                             std::to_string(options_.timeoutMs) + " ms: " + *run_.noConnection);
  }
}

CheckResult Checker::replyRounds(const CheckInfo& check) {
  const std::uint16_t type = *check.type;
  TypeTimes* times = nullptr;
  for (TypeTimes& row : run_.times) {
    if (row.type == type) {
      times = &row;
    }
  }
  times->asked = true;
  std::vector<Judgement> rounds;
  for (int round = 1; round <= options_.rounds; ++round) {
    Judgement judgement =
        ask(type, std::nullopt, std::nullopt, round == options_.rounds ? kLastGraceMs : kGraceMs);
    if (judgement.wholeAtMs) {
      times->replyMs.push_back(*judgement.wholeAtMs);
      times->inPieces += judgement.pieces > 1 ? 1 : 0;
    }
    const bool inStep = judgement.inStep;
    rounds.push_back(std::move(judgement));
    if (!inStep) {
      break;
    }
  }
  return judgeRounds(std::string(check.id), type, rounds, options_.rounds);
}

CheckResult Checker::twoConnections(const CheckInfo& check) {
  try {
    shared();
  } catch (const ConnectFailed& e) {
    return skipped(check, std::string("no first connection to hold open: ") + e.what());
  }
  std::string text;
  bool served = false;
  try {
    Connection second = Connection::open(addresses_, options_.timeoutMs);
    const Judgement judgement =
        judgeReply({TALVO_MESSAGE_NONE, std::nullopt, options_.timeoutMs},
                   second.exchange(requestBytes(TALVO_MESSAGE_NONE, std::nullopt),
                                   options_.timeoutMs, kGraceMs));
    served = judgement.ok();
    text = served
               ? "served: a second connection at once answered NONE in " + ms(*judgement.wholeAtMs)
               : "not served: a second connection at once was accepted, but " +
                     problemsText(judgement);
  } catch (const ConnectFailed& e) {
    text = std::string("not served: a second connection at once was refused (") + e.what() + ")";
  }
  const Judgement again = ask(TALVO_MESSAGE_NONE);
  text += again.ok() ? "; the first connection still answers"
                     : "; the first connection then: " + problemsText(again);
  // A server may serve one client at a time: one that does not serve two is
  // told, neither passed nor failed.
  return served ? passed(check, text)
                : skipped(check, text + "; not judged: a server may serve one client at a time");
}

CheckResult Checker::writeCamera(const CheckInfo& check) {
  std::string why;
  if (!stateFoundAtStart(why)) {
    return failed(check, why);
  }
  if (!steps({{TALVO_MESSAGE_CONNECT, 1, 1}, {TALVO_MESSAGE_CONNECT, std::nullopt, 1}}, why)) {
    return failed(check, why);
  }
  return passed(check, "CONNECT 1 answered 1, and asked back 1");
}

CheckResult Checker::writeLasers(const CheckInfo& check) {
  std::string why;
  if (!stateFoundAtStart(why)) {
    return failed(check, why);
  }
  if (!steps({{TALVO_MESSAGE_LASERPOWER, 1, 1},
              {TALVO_MESSAGE_LASERPOWER, std::nullopt, 1},
              {TALVO_MESSAGE_LASERPOWER, 0, 0},
              {TALVO_MESSAGE_LASERPOWER, std::nullopt, 0}},
             why)) {
    return failed(check, why);
  }
  return passed(check,
                "LASERPOWER 1 answered 1, asked back 1; LASERPOWER 0 answered 0, asked back 0");
}

CheckResult Checker::writeInterval(const CheckInfo& check) {
  std::string why;
  if (!stateFoundAtStart(why)) {
    return failed(check, why);
  }
  // One that differs from the interval found, so that asking back tells.
  const std::int32_t interval = initial_->interval == 1500 ? 2000 : 1500;
  if (!steps({{TALVO_MESSAGE_INTERVAL, interval, interval},
              {TALVO_MESSAGE_INTERVAL, std::nullopt, interval}},
             why)) {
    return failed(check, why);
  }
  const std::string value = std::to_string(interval);
  return passed(check, "INTERVAL " + value + " answered " + value + ", and asked back " + value);
}

CheckResult Checker::countsMonotonic(const CheckInfo& check) {
  std::string why;
  if (options_.write && !stateFoundAtStart(why)) {
    return failed(check, why);
  }
  const Judgement running = ask(TALVO_MESSAGE_ACQUISITION);
  if (!running.ok()) {
    return failed(check, "ACQUISITION asked: " + problemsText(running));
  }
  std::string startedHere;
  if (running.value != 1) {
    if (!options_.write) {
      return skipped(check, "acquisition is not running (ACQUISITION answered " +
                                std::to_string(*running.value) + "); --write starts it for this");
    }
    if (!steps({{TALVO_MESSAGE_CONNECT, 1, 1}, {TALVO_MESSAGE_ACQUISITION, 1, 1}}, why)) {
      return failed(check, "acquisition started for this: " + why);
    }
    startedHere = " (started for this)";
  }
  const Judgement period = ask(TALVO_MESSAGE_INTERVAL);
  if (!period.ok()) {
    return failed(check, "INTERVAL asked: " + problemsText(period));
  }
  const std::int32_t interval = *period.value;
  if (interval > kLongestWatchedIntervalMs) {
    return skipped(check, "the interval, " + std::to_string(interval) +
                              " ms, is longer than the checker watches (" +
                              std::to_string(kLongestWatchedIntervalMs) + " ms)");
  }
  const int watchMs = interval + options_.timeoutMs;
  const std::string watch = std::to_string(watchMs) + " ms (one interval of " +
                            std::to_string(interval) + " ms and the time-out of " +
                            std::to_string(options_.timeoutMs) + " ms)";
  const auto pause =
      std::chrono::milliseconds(std::clamp(interval / 10, kLeastCountPauseMs, kMostCountPauseMs));

  const std::uint16_t types[2] = {TALVO_MESSAGE_IMAGECOUNT, TALVO_MESSAGE_TRIGGERCOUNT};
  const char* names[2] = {"image count", "trigger count"};
  const char* articles[2] = {"an ", "a "};
  std::int32_t first[2] = {0, 0};
  std::int32_t last[2] = {0, 0};
  Clock::time_point watchStart;
  int asks = 0;
  // Both counts once; the text of a failure when a reply is not as the
  // client needs it or a count went down.
  const auto sample = [&]() -> std::optional<std::string> {
    for (int i = 0; i < 2; ++i) {
      const Judgement count = ask(types[i]);
      if (!count.ok()) {
        return requestText(types[i], std::nullopt) + ": " + problemsText(count);
      }
      if (asks == 0) {
        first[i] = *count.value;
      } else if (*count.value < last[i]) {
        const auto into =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - watchStart);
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
  watchStart = Clock::now();
  const Clock::time_point watchEnd = watchStart + std::chrono::milliseconds(watchMs);
  const auto advanced = [&] { return last[0] > first[0] && last[1] > first[1]; };
  for (bool over = false; !over && !advanced();) {
    std::this_thread::sleep_until(std::min(Clock::now() + pause, watchEnd));
    over = Clock::now() >= watchEnd;
    if (const auto problem = sample()) {
      return failed(check, *problem);
    }
  }
  const long long watchedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - watchStart).count();

  const Judgement still = ask(TALVO_MESSAGE_ACQUISITION);
  if (!still.ok()) {
    return failed(check, "ACQUISITION asked after the counts: " + problemsText(still));
  }
  const std::string counts = "image count " + std::to_string(first[0]) + " to " +
                             std::to_string(last[0]) + ", trigger count " +
                             std::to_string(first[1]) + " to " + std::to_string(last[1]);
  const std::string asked = std::to_string(asks) + " asks";
  if (advanced()) {
    return passed(check, counts + " within " + std::to_string(watchedMs) +
                             " ms of a watch of up to " + watch + ", " + asked +
                             ", while acquisition ran" + startedHere);
  }
  if (still.value != 1) {
    return skipped(check, counts + " over " + std::to_string(watchedMs) + " ms (" + asked +
                              "), but acquisition stopped meanwhile (ACQUISITION answered " +
                              std::to_string(*still.value) + ")");
  }
  std::string stood;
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

CheckResult Checker::writeAcquisition(const CheckInfo& check) {
  std::string why;
  if (!stateFoundAtStart(why)) {
    return failed(check, why);
  }
  if (!steps({{TALVO_MESSAGE_CONNECT, 1, 1},
              {TALVO_MESSAGE_ACQUISITION, 1, 1},
              {TALVO_MESSAGE_ACQUISITION, std::nullopt, 1},
              {TALVO_MESSAGE_ACQUISITION, 0, 0},
              {TALVO_MESSAGE_ACQUISITION, std::nullopt, 0}},
             why)) {
    return failed(check, why);
  }
  return passed(check,
                "with the camera connected, ACQUISITION 1 answered 1, asked back 1; ACQUISITION 0 "
                "answered 0, asked back 0");
}

CheckResult Checker::writeRestore(const CheckInfo& check) {
  std::string why;
  if (!initial_ && !changed_) {
    return passed(check, "nothing to restore: no request changed the state");
  }
  if (!initial_) {
    return failed(check, "the state found at the start, to restore: it could not be read");
  }
  const DeviceState& start = *initial_;
  const std::string found =
      stateText(start.connected, start.acquiring, start.lasers, start.interval);
  const std::optional<DeviceState> now = readState(why);
  if (!now) {
    return failed(check, "the state found at the start restored (" + found +
                             "): could not be restored, the state now could not be read (" + why +
                             ")");
  }
  // Each change is tried in turn, so that as much as can be is put back.
  std::vector<std::string> done;
  std::string stepErrors;
  const auto put = [&](Step step, std::string what) {
    std::string error;
    if (steps({step}, error)) {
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
        start.lasers ? "lasers on" : "lasers off");
  }
  if (start.connected == 0) {
    if (now->acquiring != 0) {
      put({TALVO_MESSAGE_ACQUISITION, 0, 0}, "acquisition stopped");
    }
    if (now->connected != 0) {
      put({TALVO_MESSAGE_CONNECT, 0, 0}, "camera not connected");
    }
  } else {
    if (now->connected == 0) {
      put({TALVO_MESSAGE_CONNECT, 1, 1}, "camera connected");
    }
    if (now->acquiring != start.acquiring) {
      put({TALVO_MESSAGE_ACQUISITION, start.acquiring, start.acquiring},
          start.acquiring ? "acquisition running again (its counts began again from 0)"
                          : "acquisition stopped");
    }
  }
  const std::optional<DeviceState> after = readState(why);
  if (!after || after->connected != start.connected || after->acquiring != start.acquiring ||
      after->lasers != start.lasers || after->interval != start.interval) {
    const std::string seen =
        after ? stateText(after->connected, after->acquiring, after->lasers, after->interval)
              : "could not be read (" + why + ")";
    return failed(check, "the state found at the start restored (" + found +
                             "): could not be restored, asked back: " + seen +
                             (stepErrors.empty() ? "" : " (" + stepErrors + ")"));
  }
  std::string restored;
  for (const std::string& item : done) {
    restored += (restored.empty() ? "" : ", ") + item;
  }
  return passed(check, (done.empty() ? "nothing to restore" : "restored " + restored) +
                           "; asked back, the state is as found at the start: " + found);
}

CheckResult Checker::robustness(const CheckInfo& check) {
  // A server may serve one client at a time: the shared connection is not
  // held open meanwhile.
  shared_.reset();
  const std::string_view id = check.id;
  std::string did;
  try {
    Connection faulty = Connection::open(addresses_, options_.timeoutMs);
    if (id == "robust-unknown-type") {
      const auto request = requestBytes(kUnknownType, std::nullopt);
      const auto error = faulty.sendAll(request, options_.timeoutMs);
      did = error ? "could not be sent to (" + error->error + ")"
                  : serverDid(faulty.waitForServer(options_.timeoutMs), options_.timeoutMs);
      did = "to a request of type " + std::to_string(kUnknownType) + " the server " + did;
      faulty.close();
    } else if (id == "robust-bad-magic") {
      auto request = requestBytes(TALVO_MESSAGE_NONE, std::nullopt);
      std::swap(request[0], request[1]);
      const auto error = faulty.sendAll(request, options_.timeoutMs);
      did = error ? "could not be sent to (" + error->error + ")"
                  : serverDid(faulty.waitForServer(options_.timeoutMs), options_.timeoutMs);
      did = "to a request with the magic number swapped, 0x0118 (bytes 18 01), the server " + did;
      faulty.close();
    } else if (id == "robust-short-header") {
      const auto request = askWithPayload(TALVO_MESSAGE_IMAGECOUNT);
      const auto error = faulty.sendAll(std::span(request).first(7), options_.timeoutMs);
      did = error ? "7 bytes of a header could not be sent (" + error->error + ")"
                  : "7 bytes of an IMAGECOUNT header were sent and the connection closed";
      faulty.close();
    } else {
      const auto request = askWithPayload(TALVO_MESSAGE_IMAGECOUNT);
      const auto error =
          faulty.sendAll(std::span(request).first(wire::kHeaderSize + 2), options_.timeoutMs);
      did = error ? "a message cut short could not be sent (" + error->error + ")"
                  : "an IMAGECOUNT header and 2 of its 4 payload bytes were sent and the "
                    "connection reset";
      faulty.reset();
    }
  } catch (const ConnectFailed& e) {
    return failed(check, std::string("a connection for the case: ") + e.what());
  }

  try {
    Connection fresh = Connection::open(addresses_, options_.timeoutMs);
    const Judgement judgement =
        judgeReply({TALVO_MESSAGE_NONE, std::nullopt, options_.timeoutMs},
                   fresh.exchange(requestBytes(TALVO_MESSAGE_NONE, std::nullopt),
                                  options_.timeoutMs, kGraceMs));
    if (!judgement.ok()) {
      return failed(check, "a new connection served afterwards: " + problemsText(judgement) + " (" +
                               did + ")");
    }
    return passed(check, did + "; then a new connection was served (NONE answered in " +
                             ms(*judgement.wholeAtMs) + ")");
  } catch (const ConnectFailed& e) {
    return failed(check, std::string("a new connection served afterwards: none could be made (") +
                             e.what() + "; " + did + ")");
  }
}

}  // namespace checker
