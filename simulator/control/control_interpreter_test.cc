/*
 * Tests the interpreter with a real DeviceModel, DeviceClock and FaultList and a FakeHost that
 * records what it is told. The fixture starts the clock at real time t0_, running at speed 1, and
 * gives the fault list one "garbage" fault up front, so new fault ids start after it. reply()
 * sends a line at an offset from t0_, checks that the reply is shaped as the protocol requires,
 * and returns its text. The tests cover a whole session of commands, the close and watch flags,
 * telling the host of state changes, connections and the cable, refusals when the model does not
 * answer, the fault limit, and what a client is answered after a set.
 */
#include "simulator/control/control_interpreter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/message_type.h"

namespace sim {
namespace {

using std::chrono::milliseconds;

// Records each cable setting in order and the text of each changed state, and serves modelAnswers_
// and connections_ as the test sets them.
class FakeHost : public ControlHost {
 public:
  bool modelAnswers() const override { return modelAnswers_; }
  std::vector<ConnectionInfo> connections() const override { return connections_; }
  void setCablePlugged(bool plugged) override { plugged_.push_back(plugged); }
  void deviceStateChanged(const DeviceModel::State& state) override {
    states_.push_back(state.text());
  }

  bool modelAnswers_ = true;
  std::vector<std::string> states_;
  std::vector<ConnectionInfo> connections_;
  std::vector<bool> plugged_;
};

class ControlInterpreterTest : public ::testing::Test {
 protected:
  // The reply to `line` typed `realMs` after the start; "-" for none.
  std::string reply(const std::string& line, int realMs = 0) {
    const auto r = interpreter_.handleLine(line, t0_ + milliseconds(realMs));
    if (!r) {
      return "-";
    }
    // failed must be true exactly when the text starts with "error: ".
    EXPECT_EQ(r->failed, r->text.starts_with("error: ")) << line;
    // Lines, then an empty line; an empty list is the empty line alone.
    EXPECT_TRUE(r->text == "\n" || r->text.ends_with("\n\n")) << line;
    // Dropping the last character hides the final "\n\n"; any other double line end would put an
    // empty line inside the reply.
    EXPECT_EQ(r->text.substr(0, r->text.size() - 1).find("\n\n"), std::string::npos) << line;
    return r->text;
  }

  const SteadyTime t0_{std::chrono::seconds(1000)};
  DeviceModel device_;
  // At speed 1, device time follows real time until a test pauses the clock or changes its speed.
  DeviceClock clock_{t0_, 1};
  FaultList faults_{5, {parseFault("garbage")}};
  FakeHost host_;
  ControlInterpreter interpreter_{device_, clock_, faults_, host_};
};

TEST_F(ControlInterpreterTest, AnswersASessionOfCommands) {
  struct Step {
    int atMs;
    const char* line;
    std::string reply;
  };
  // Worked counts at interval 1000 with acquiring from 0 ms: at 2500 two images have come (2, 2).
  // imagecount is set to 500, and at 3000 one more image gives 501 and 3. Paused from 3000 to
  // 9000, nothing changes. Stepping 2000 gives 503 and 5. At speed 10, the 100 real ms from 9000
  // to 9100 are 1000 device ms, giving 504 and 6. Fault ids go 1 (the fixture's), 2 and 3, and
  // after deleting 2 and clearing, the next add still gets 4.
  const Step steps[] = {
      {0, "help", controlHelp() + "\n"},
      {0, "show state",
       "connected=0 acquiring=0 lasers=0 interval=1000 imagecount=0 triggercount=0\n\n"},
      {0, "set acquiring 1",
       "error: the camera is not connected, so it cannot acquire: set connected 1 first\n\n"},
      {0, "set connected 1", "ok\n\n"},
      {0, "set acquiring 1", "ok\n\n"},
      {0, "set lasers 1", "ok\n\n"},
      {2500, "show state",
       "connected=1 acquiring=1 lasers=1 interval=1000 imagecount=2 triggercount=2\n\n"},
      {2500, "set imagecount 500", "ok\n\n"},
      {3000, "show state",
       "connected=1 acquiring=1 lasers=1 interval=1000 imagecount=501 triggercount=3\n\n"},
      {3000, "set interval 999", "error: interval must be 1000 to 2147483647, not 999\n\n"},
      // The clock: steps only while paused, counts stand still while paused.
      {3000, "clock step 1000", "error: the clock is running: clock pause first, then step\n\n"},
      {3000, "clock pause", "ok\n\n"},
      {9000, "show state",
       "connected=1 acquiring=1 lasers=1 interval=1000 imagecount=501 triggercount=3\n\n"},
      {9000, "clock step 2000", "ok\n\n"},
      {9000, "show state",
       "connected=1 acquiring=1 lasers=1 interval=1000 imagecount=503 triggercount=5\n\n"},
      {9000, "clock speed 10", "ok\n\n"},
      {9000, "clock resume", "ok\n\n"},
      {9100, "show state",
       "connected=1 acquiring=1 lasers=1 interval=1000 imagecount=504 triggercount=6\n\n"},
      // Faults: the command line's come first; ids are never reused.
      {9100, "show faults", "1 garbage\n\n"},
      {9100, "fault add delay=100~20,on=9", "ok 2\n\n"},
      {9100, "fault add drop-after=3,p=0.5", "ok 3\n\n"},
      {9100, "show faults", "1 garbage\n2 delay=100~20,on=IMAGECOUNT\n3 drop-after=3,p=0.5\n\n"},
      {9100, "fault del 2", "ok\n\n"},
      {9100, "fault del 2", "error: no fault has id 2; show faults lists them\n\n"},
      {9100, "fault add close,on=CONNECT",
       "error: fault close is about the connection, not a message: it takes only p\n\n"},
      {9100, "fault clear", "ok\n\n"},
      {9100, "show faults", "\n"},
      {9100, "fault add silent", "ok 4\n\n"},
      // Lines that are not commands.
      {9100, "", "-"},
      {9100, "   # a comment", "-"},
      {9100, "launch", "error: unknown command 'launch'; help lists the commands\n\n"},
      {9100, "set", "error: missing word: set FIELD VALUE\n\n"},
      {9100, "quit", "ok\n\n"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(reply(step.line, step.atMs), step.reply) << step.line << " at " << step.atMs;
  }
  // After the clear only the last added fault remains, and quit leaves the faults as they are.
  EXPECT_EQ(faults_.describe(), "silent");
}

TEST_F(ControlInterpreterTest, QuitClosesAndOnlyQuit) {
  // Each of these lines produces a reply, so the optional is dereferenced without a check.
  EXPECT_TRUE(interpreter_.handleLine("quit", t0_)->close);
  EXPECT_FALSE(interpreter_.handleLine("help", t0_)->close);
  EXPECT_FALSE(interpreter_.handleLine("bogus", t0_)->close);
  const ControlReply tooLong = ControlInterpreter::lineTooLong();
  EXPECT_EQ(tooLong.text, "error: line too long\n\n");
  EXPECT_TRUE(tooLong.failed && tooLong.close);
}

TEST_F(ControlInterpreterTest, WatchIsAnsweredWithItsFirstLineOnly) {
  const auto watch = interpreter_.handleLine("watch", t0_);
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->text, "ok\n");
  EXPECT_TRUE(watch->watch);
  EXPECT_FALSE(watch->failed || watch->close);
  EXPECT_FALSE(interpreter_.handleLine("help", t0_)->watch);
  // With an extra word after it, the line is not a watch, so its reply leaves watch unset.
  EXPECT_FALSE(interpreter_.handleLine("watch it", t0_)->watch);
}

TEST_F(ControlInterpreterTest, TellsTheHostOfEachStateASetChanged) {
  // Only a set that changes what show state shows is told, with the new
  // state; counts rising with the clock between commands are no change.
  struct Step {
    int atMs;
    const char* line;
    const char* state;  // nullptr: none told
  };
  // Worked case, starting connected with lasers 0: set lasers 0 tells nothing. At 2500 the counts
  // have risen to 2 by the clock, yet set acquiring 1, interval 1000 and imagecount 2 repeat the
  // current values, so nothing is told. imagecount 7 is told along with triggercount 2. The
  // refused interval 999 and show state tell nothing. At 3000 the clock has raised the counts to 8
  // and 3, and disconnecting also drops acquiring to 0.
  const Step steps[] = {
      {0, "set lasers 0", nullptr},
      {0, "set lasers 1",
       "connected=1 acquiring=0 lasers=1 interval=1000 imagecount=0 triggercount=0"},
      {0, "set acquiring 1",
       "connected=1 acquiring=1 lasers=1 interval=1000 imagecount=0 triggercount=0"},
      {2500, "set acquiring 1", nullptr},
      {2500, "set interval 1000", nullptr},
      {2500, "set imagecount 2", nullptr},
      {2500, "set imagecount 7",
       "connected=1 acquiring=1 lasers=1 interval=1000 imagecount=7 triggercount=2"},
      {2500, "set interval 999", nullptr},
      {2500, "show state", nullptr},
      {3000, "set connected 0",
       "connected=0 acquiring=0 lasers=1 interval=1000 imagecount=8 triggercount=3"},
  };
  // Connecting first lets the sets of acquiring be accepted; its own notice is then cleared so it
  // does not count in the first step.
  reply("set connected 1");
  host_.states_.clear();
  for (const Step& step : steps) {
    reply(step.line, step.atMs);
    const std::vector<std::string> expected =
        step.state ? std::vector<std::string>{step.state} : std::vector<std::string>{};
    EXPECT_EQ(host_.states_, expected) << step.line << " at " << step.atMs;
    host_.states_.clear();
  }
}

TEST_F(ControlInterpreterTest, AsksTheHostForConnectionsAndTheCable) {
  // With no connections the reply is the empty line alone.
  EXPECT_EQ(reply("show connections"), "\n");
  // What the web console shows besides (since, the upstream link) is not listed.
  host_.connections_ = {{"127.0.0.1:50412", 12, 11, 17, "2026-12-13T15:00:00.000Z", "open"},
                        {"[::1]:50413", 0, 0, 0, "2026-12-13T15:00:01.000Z", std::nullopt}};
  // Only the peer and the three counts appear, in the order the host returns them.
  EXPECT_EQ(reply("show connections"),
            "127.0.0.1:50412 requests=12 replies=11 pending=17\n"
            "[::1]:50413 requests=0 replies=0 pending=0\n\n");
  EXPECT_EQ(reply("cable unplug"), "ok\n\n");
  EXPECT_EQ(reply("cable plug"), "ok\n\n");
  // The host sees the cable settings in the order the commands were given: unplug and then plug.
  EXPECT_EQ(host_.plugged_, (std::vector<bool>{false, true}));
}

TEST_F(ControlInterpreterTest, CommandsAboutTheModelFailWhenItDoesNotAnswer) {
  // All six model commands must be refused and must change nothing: the lasers stay off and the
  // clock keeps running.
  host_.modelAnswers_ = false;
  for (const char* line : {"show state", "set lasers 1", "clock pause", "clock resume",
                           "clock speed 5", "clock step 10"}) {
    EXPECT_TRUE(reply(line).starts_with("error: requests are not answered by the device model"))
        << line;
  }
  EXPECT_FALSE(device_.lasersOn());
  EXPECT_FALSE(clock_.paused());
  // The rest still works.
  for (const char* line : {"help", "show faults", "fault clear", "cable plug", "quit"}) {
    EXPECT_FALSE(reply(line).starts_with("error: ")) << line;
  }
  // Listing connections needs no model, so it still answers, here with an empty list.
  EXPECT_EQ(reply("show connections"), "\n");
}

TEST_F(ControlInterpreterTest, RefusesAFaultBeyondTheLimit) {
  // Clearing removes the fixture's fault, so exactly kMaxFaults adds succeed and the next one is
  // refused.
  faults_.clear();
  for (std::size_t i = 0; i < FaultList::kMaxFaults; ++i) {
    ASSERT_TRUE(reply("fault add garbage").starts_with("ok ")) << i;
  }
  EXPECT_EQ(reply("fault add garbage"), "error: at most 64 faults can be in force\n\n");
}

// imagecount is set to 41 at 500 ms. The image due at 1000 ms, one interval after acquiring
// started at 0, then raises it, so the client request at 1000 ms gets 42.
TEST_F(ControlInterpreterTest, WhatIsSetIsWhatTheClientIsAnswered) {
  reply("set connected 1");
  reply("set acquiring 1");
  reply("set imagecount 41", 500);
  EXPECT_EQ(
      device_.handle({TALVO_MESSAGE_IMAGECOUNT, std::nullopt}, clock_.at(t0_ + milliseconds(1000))),
      (Reply{TALVO_MESSAGE_IMAGECOUNT, 42}));
}

}  // namespace
}  // namespace sim
