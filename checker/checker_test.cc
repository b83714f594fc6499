/*
 * Runs the Checker against a FakeDevice that stands in for the server, over a ScriptedNetwork
 * whose time is a FakeClock. The device hooks the network's poll, so each time the checker waits
 * on a socket the device accepts any new connection and answers every whole request it has. Each
 * test sets `options_` and the device's fields first, then calls `run()`, which builds a fresh
 * Checker from them. The test then compares the reported ids, each result's outcome and text, and
 * the state the device is left in.
 */
#include "checker/checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "checker/fake_clock.h"
#include "checker/scripted_network.h"
#include "protocol/message_encoder.h"
#include "protocol/message_type.h"
#include "protocol/wire_header.h"

namespace checker {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Answer = net::FakeNetwork::Answer;

// A device that answers every request as the client needs, on every
// connection at once; its counts advance once an interval on the fake clock
// while acquisition runs.
class FakeDevice {
 public:
  // Until this runs, connections to `at` are not accepted. From then on, every poll the checker
  // makes serves the clients first, so a reply is already waiting when the poll looks.
  FakeDevice(ScriptedNetwork& network, FakeClock& clock, net::Endpoint at)
      : network_(network), clock_(clock), at_(std::move(at)) {
    network_.fake().answer(at_, Answer::Accept);
    network_.onPoll = [this] { serve(); };
  }

  // The values answered for these four types, changed by set requests. INTERVAL is also the
  // divisor that turns elapsed time into counts.
  std::map<std::uint16_t, std::int32_t> state{{TALVO_MESSAGE_CONNECT, 0},
                                              {TALVO_MESSAGE_ACQUISITION, 0},
                                              {TALVO_MESSAGE_LASERPOWER, 0},
                                              {TALVO_MESSAGE_INTERVAL, 1000}};
  int changes = 0;  // requests with the set flag 1
  // Count replies in place of the advancing counts: one per ask, the last
  // again once they are used up.
  std::map<std::uint16_t, std::vector<std::int32_t>> scriptedCounts;
  // Acquisition stops by itself after this many count asks.
  std::optional<int> stopsAfterCountAsks;
  // Changes after this many are refused: answered with the state unchanged.
  std::optional<int> changesTaken;
  // The first reply of this type is sent twice.
  std::optional<std::uint16_t> doublesFirstReplyTo;

  // Counts accepted connections, so a connection opened again after the first shows here as 2.
  std::size_t connections() const { return clients_.size(); }

 private:
  // `pending` keeps bytes that arrived but do not yet make a whole message.
  struct Client {
    net::FakeNetwork::Remote remote;
    Bytes pending;
  };

  // New connections are accepted before reading, so a request sent on a connection made since the
  // last poll is answered in the same poll.
  void serve() {
    while (auto accepted = network_.fake().takeAccepted(at_)) {
      clients_.push_back({*accepted, {}});
    }
    for (Client& client : clients_) {
      const Bytes taken = client.remote.take();
      client.pending.insert(client.pending.end(), taken.begin(), taken.end());
      // Whole messages are cut off the front of `pending` and answered one by one. A header with
      // the wrong magic, or a message not yet complete, stops the loop and the bytes stay in
      // `pending`. A bad-magic request is therefore never answered, which is the robustness test's
      // "no answer within 2000 ms".
      while (const auto header = wire::Header::parse(client.pending)) {
        if (!header->magicOk() || client.pending.size() < header->messageSize()) {
          break;
        }
        const Bytes request(
            client.pending.begin(),
            client.pending.begin() + static_cast<std::ptrdiff_t>(header->messageSize()));
        client.pending.erase(client.pending.begin(),
                             client.pending.begin() + static_cast<std::ptrdiff_t>(request.size()));
        const Bytes reply = answer(*header, request);
        client.remote.send(reply);
        // The second copy arrives after the reply the checker asked for, so the next exchange on
        // this connection reads a reply out of step. Resetting the field makes only the first
        // reply of that type doubled.
        if (doublesFirstReplyTo == header->type) {
          doublesFirstReplyTo.reset();
          client.remote.send(reply);
        }
      }
    }
  }

  // A set request with a four-byte value for a type in `state` changes that value. Once
  // `changesTaken` changes have been made, further set requests are refused and are answered with
  // the old value. Every other request is answered like an ask.
  Bytes answer(const wire::Header& header, const Bytes& request) {
    const std::uint16_t type = header.type;
    if (header.setFlag == 1 && header.length == wire::kValueSize && state.contains(type) &&
        (!changesTaken || changes < *changesTaken)) {
      ++changes;
      const auto value = static_cast<std::int32_t>(wire::readU32(&request[wire::kPayloadOffset]));
      // The start time is taken only on a change from 0 to 1, so setting 1 again while running
      // does not restart the counts.
      if (type == TALVO_MESSAGE_ACQUISITION && value == 1 && state[type] == 0) {
        acquisitionStart_ = clock_.now();
      }
      state[type] = value;
    }
    // IMAGECOUNT and TRIGGERCOUNT asks share one counter. With `stopsAfterCountAsks` = 2, the
    // second count ask of either type sets acquisition to 0.
    if (type == TALVO_MESSAGE_IMAGECOUNT || type == TALVO_MESSAGE_TRIGGERCOUNT) {
      ++countAsks_;
      if (countAsks_ == stopsAfterCountAsks) {
        state[TALVO_MESSAGE_ACQUISITION] = 0;
      }
      if (const auto script = scriptedCounts.find(type); script != scriptedCounts.end()) {
        std::size_t& next = scriptAt_[type];
        // The index stops at the script's last entry. For {5, 4} the asks are answered 5, 4, 4, 4
        // and so on.
        const std::int32_t count = script->second[std::min(next++, script->second.size() - 1)];
        return wire::encodeMessage(type, 0, count);
      }
      // Counts are whole intervals since acquisition started. At interval 1000 and 2500 ms after
      // the start the count is 2; while acquisition is stopped it is 0.
      const auto since =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - acquisitionStart_);
      const std::int32_t count =
          state[TALVO_MESSAGE_ACQUISITION] == 1
              ? static_cast<std::int32_t>(since.count() / state[TALVO_MESSAGE_INTERVAL])
              : 0;
      return wire::encodeMessage(type, 0, count);
    }
    // Any other type in `state` is answered with its value. An unknown type gets a reply with no
    // value, such as the 13-byte reply to type 7 below.
    if (state.contains(type)) {
      return wire::encodeMessage(type, 0, state[type]);
    }
    return wire::encodeMessage(type, 0, std::nullopt);
  }

  ScriptedNetwork& network_;
  FakeClock& clock_;
  net::Endpoint at_;
  std::vector<Client> clients_;
  Clock::TimePoint acquisitionStart_;
  int countAsks_ = 0;
  std::map<std::uint16_t, std::size_t> scriptAt_;
};

class CheckerTest : public testing::Test {
 protected:
  // Three rounds gives each row of `times` three reply times, as the first test expects.
  CheckerTest() { options_.rounds = 3; }

  // `reported_` collects the ids in the order `onResult` hands them over, which is how the tests
  // check the order of reporting.
  RunResult run() {
    Checker checker(
        options_, [this](const CheckResult& result) { reported_.push_back(result.id); }, network_,
        clock_);
    return checker.run();
  }

  // Each result as "outcome id: text".
  static std::map<std::string, CheckResult> byId(const RunResult& run) {
    std::map<std::string, CheckResult> results;
    for (const CheckResult& result : run.results) {
      results[result.id] = result;
    }
    return results;
  }

  // The order of these members matters: the network takes the clock, and the device takes both, by
  // reference.
  FakeClock clock_;
  ScriptedNetwork network_{clock_};
  FakeDevice device_{network_, clock_, {"127.0.0.1", 2020, false}};
  Options options_;
  std::vector<std::string> reported_;
};

// With the default options and acquisition stopped, every check is reported in the list's order.
// Each check needing --write or --robustness is skipped with its text, and each needing
// acquisition is skipped because acquisition is not running. The rest pass, and the device is
// never changed.
TEST_F(CheckerTest, EveryCheckRunsInTheListsOrderOrSaysWhatItNeeds) {
  const RunResult result = run();
  std::vector<std::string> ids;
  for (const CheckInfo& check : allChecks()) {
    ids.emplace_back(check.id);
  }
  EXPECT_EQ(reported_, ids);
  EXPECT_FALSE(result.noConnection);
  for (const CheckResult& r : result.results) {
    const CheckInfo& check = *findCheck(r.id);
    SCOPED_TRACE(r.id + ": " + r.text);
    if (check.needs.write) {
      EXPECT_EQ(r.outcome, Outcome::Skipped);
      EXPECT_EQ(r.text, "changes the device's state: only with --write");
    } else if (check.needs.robustness) {
      EXPECT_EQ(r.outcome, Outcome::Skipped);
      EXPECT_EQ(r.text, "sends what a faulty client might: only with --robustness");
    } else if (check.needs.acquisition) {
      EXPECT_EQ(r.outcome, Outcome::Skipped);
      EXPECT_EQ(r.text,
                "acquisition is not running (ACQUISITION answered 0); --write starts it for this");
    } else {
      EXPECT_EQ(r.outcome, Outcome::Passed);
    }
  }
  EXPECT_EQ(device_.changes, 0);
  ASSERT_EQ(result.times.size(), 7u);
  for (const TypeTimes& row : result.times) {
    EXPECT_EQ(row.replyMs.size(), 3u);
  }
}

// With --write, choosing the change alone adds write-restore, which is reported last.
// counts-monotonic starts acquisition itself, and the restore stops it again, so the device ends
// as it began.
TEST_F(CheckerTest, AChangeChosenAloneBringsTheRestoreWithIt) {
  options_.write = true;
  options_.only = {"write-interval", "counts-monotonic"};
  const auto results = byId(run());
  EXPECT_EQ(reported_,
            (std::vector<std::string>{"write-interval", "counts-monotonic", "write-restore"}));
  EXPECT_EQ(results.at("write-interval").text, "INTERVAL 1500 answered 1500, and asked back 1500");
  // Watched on the fake clock: the counts advance after one interval.
  EXPECT_EQ(results.at("counts-monotonic").outcome, Outcome::Passed)
      << results.at("counts-monotonic").text;
  EXPECT_NE(results.at("counts-monotonic").text.find("(started for this)"), std::string::npos);
  EXPECT_EQ(results.at("write-restore").text,
            "restored interval 1000 ms, acquisition stopped, camera not connected; asked back, "
            "the state is as found at the start: camera not connected, acquisition stopped, "
            "lasers off, interval 1000 ms");
  EXPECT_EQ(device_.state, (std::map<std::uint16_t, std::int32_t>{{TALVO_MESSAGE_CONNECT, 0},
                                                                  {TALVO_MESSAGE_ACQUISITION, 0},
                                                                  {TALVO_MESSAGE_LASERPOWER, 0},
                                                                  {TALVO_MESSAGE_INTERVAL, 1000}}));
}

// Acquisition is already running here, so counts-monotonic can watch without starting it.
// write-interval is skipped without --write, so nothing changes state and no restore is added.
TEST_F(CheckerTest, WithoutWriteNothingIsChangedAndNoRestoreIsAdded) {
  options_.only = {"write-interval", "counts-monotonic"};
  device_.state[TALVO_MESSAGE_ACQUISITION] = 1;
  const auto results = byId(run());
  EXPECT_EQ(reported_, (std::vector<std::string>{"write-interval", "counts-monotonic"}));
  EXPECT_EQ(results.at("counts-monotonic").outcome, Outcome::Passed)
      << results.at("counts-monotonic").text;
  EXPECT_EQ(results.at("counts-monotonic").text.find("started for this"), std::string::npos);
  EXPECT_EQ(device_.changes, 0);
}

// The device listens on 2020 only, so a connection to 2021 is refused. The connect check is still
// reported, as Failed, and every other check is reported as skipped.
TEST_F(CheckerTest, WithoutAConnectionEveryOtherCheckIsSkipped) {
  options_.port = "2021";  // refused
  const RunResult result = run();
  ASSERT_TRUE(result.noConnection);
  EXPECT_EQ(*result.noConnection,
            "Unable to connect to server! (127.0.0.1:2021: connect: Connection refused)");
  ASSERT_EQ(result.results.size(), allChecks().size());
  EXPECT_EQ(result.results[0].outcome, Outcome::Failed);
  for (std::size_t i = 1; i < result.results.size(); ++i) {
    EXPECT_EQ(result.results[i].text, "no connection to the server");
  }
}

// The unknown type gets the device's no-value reply, and the bad magic gets no reply at all. The
// short header and the half message leave bytes in `pending` on a connection that then ends.
TEST_F(CheckerTest, RobustnessCasesSayWhatWasSentAndThatANewConnectionWasServed) {
  options_.robustness = true;
  options_.only = {"robust-unknown-type", "robust-bad-magic", "robust-short-header",
                   "robust-mid-message"};
  const auto results = byId(run());
  const std::map<std::string, std::string> sent = {
      {"robust-unknown-type",
       "to a request of type 7 the server answered 13 bytes (01 18 00 00 07 00 00 00 00 00 00 00 "
       "00)"},
      {"robust-bad-magic",
       "to a request with the magic number swapped, 0x0118 (bytes 18 01), the server gave no "
       "answer within 2000 ms"},
      {"robust-short-header",
       "7 bytes of an IMAGECOUNT header were sent and the connection closed"},
      {"robust-mid-message",
       "an IMAGECOUNT header and 2 of its 4 payload bytes were sent and the connection reset"},
  };
  for (const auto& [id, text] : sent) {
    SCOPED_TRACE(id);
    EXPECT_EQ(results.at(id).outcome, Outcome::Passed);
    EXPECT_EQ(results.at(id).text,
              text + "; then a new connection was served (NONE answered in 0.000 ms)");
  }
}

// Watched on the fake clock: each ask takes its grace time of 2 ms, and the
// counts are asked a tenth of the interval, at most 100 ms, apart.
TEST(CountsMonotonic, FailsOrIsSkippedAsTheCountsAndAcquisitionGo) {
  // Each row scripts the counts the device gives, and optionally the count ask at which
  // acquisition stops, and names the outcome and text expected. With `stopsAfterCountAsks` = 2 the
  // counts stand still, but ACQUISITION later answers 0, so the check is skipped rather than
  // failed. An interval of 600001 ms is one past the 600000 ms watched.
  const struct {
    const char* name;
    std::int32_t interval;
    std::vector<std::int32_t> images;
    std::vector<std::int32_t> triggers;
    std::optional<int> stopsAfterCountAsks;
    Outcome outcome;
    std::string text;
  } rows[] = {
      {"an image count goes down",
       1000,
       {5, 4},
       {3, 4},
       {},
       Outcome::Failed,
       "an image count that does not go down while acquisition runs: it went from 5 to 4, "
       "102 ms into the watch"},
      {"a trigger count goes down",
       1000,
       {5},
       {3, 3, 2},
       {},
       Outcome::Failed,
       "a trigger count that does not go down while acquisition runs: it went from 3 to 2, "
       "208 ms into the watch"},
      {"the counts stand for the whole watch",
       1000,
       {5},
       {3},
       {},
       Outcome::Failed,
       "image and trigger counts that advance while acquisition runs: the image count stood at "
       "5 and the trigger count stood at 3 for 3000 ms (one interval of 1000 ms and the time-out "
       "of 2000 ms), 30 asks; acquisition running throughout"},
      {"one count stands for the whole watch",
       1000,
       {5, 6},
       {3},
       {},
       Outcome::Failed,
       "image and trigger counts that advance while acquisition runs: the trigger count stood at "
       "3 for 3000 ms (one interval of 1000 ms and the time-out of 2000 ms), 30 asks; "
       "acquisition running throughout"},
      {"acquisition stops during the watch",
       1000,
       {5},
       {3},
       2,
       Outcome::Skipped,
       "image count 5 to 5, trigger count 3 to 3 over 3004 ms (30 asks), but acquisition stopped "
       "meanwhile (ACQUISITION answered 0)"},
      {"an interval longer than is watched",
       600001,
       {5},
       {3},
       {},
       Outcome::Skipped,
       "the interval, 600001 ms, is longer than the checker watches (600000 ms)"},
  };
  // Each row gets its own clock, network and device, so the scripts, the count of asks and the
  // time all start fresh.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeClock clock;
    ScriptedNetwork network{clock};
    FakeDevice device{network, clock, {"127.0.0.1", 2020, false}};
    device.state[TALVO_MESSAGE_ACQUISITION] = 1;
    device.state[TALVO_MESSAGE_INTERVAL] = row.interval;
    device.scriptedCounts = {{TALVO_MESSAGE_IMAGECOUNT, row.images},
                             {TALVO_MESSAGE_TRIGGERCOUNT, row.triggers}};
    device.stopsAfterCountAsks = row.stopsAfterCountAsks;
    Options options;
    options.only = {"counts-monotonic"};
    Checker checker(
        options, [](const CheckResult&) {}, network, clock);
    const RunResult result = checker.run();
    ASSERT_EQ(result.results.size(), 1u);
    EXPECT_EQ(result.results[0].outcome, row.outcome);
    EXPECT_EQ(result.results[0].text, row.text);
  }
}

// With one change taken, write-interval's change to 1500 succeeds. The restore's change back to
// 1000 is refused and answered with 1500, so the restore fails and the device is left at 1500.
TEST_F(CheckerTest, ARestoreRefusedSaysWhatWasFoundAndWhatIsLeft) {
  options_.write = true;
  options_.only = {"write-interval"};
  device_.changesTaken = 1;
  const auto results = byId(run());
  EXPECT_EQ(results.at("write-interval").outcome, Outcome::Passed);
  EXPECT_EQ(results.at("write-restore").outcome, Outcome::Failed);
  EXPECT_EQ(results.at("write-restore").text,
            "the state found at the start restored (camera not connected, acquisition stopped, "
            "lasers off, interval 1000 ms): could not be restored, asked back: camera not "
            "connected, acquisition stopped, lasers off, interval 1500 ms (INTERVAL 1000: value "
            "1000: value 1500)");
  EXPECT_EQ(device_.state[TALVO_MESSAGE_INTERVAL], 1500);
}

// The doubled CONNECT reply makes reply-connect fail. reply-acquisition passes only after a second
// connection is accepted, and the device's count of 2 shows that one was made.
TEST_F(CheckerTest, AReplyOutOfStepOpensTheSharedConnectionAgain) {
  options_.only = {"reply-connect", "reply-acquisition"};
  device_.doublesFirstReplyTo = TALVO_MESSAGE_CONNECT;
  const auto results = byId(run());
  EXPECT_EQ(results.at("reply-connect").outcome, Outcome::Failed);
  EXPECT_EQ(results.at("reply-acquisition").outcome, Outcome::Passed)
      << results.at("reply-acquisition").text;
  EXPECT_EQ(device_.connections(), 2u);
}

}  // namespace
}  // namespace checker
